#include <mutex>

#include "sender/scene.h"
#include "sender/screen_factory.h"

namespace tw {

namespace {

class SceneSource : public PacedSource {
  protected:
    const Image& picture(std::uint64_t n, int width, int height) override {
        return scene_.frame(n, width, height);
    }

  private:
    Scene scene_;
};

std::mutex g_factory_lock;
ScreenFactory g_factory;

}  // namespace

void set_screen_factory(ScreenFactory factory) {
    std::lock_guard<std::mutex> lock(g_factory_lock);
    g_factory = std::move(factory);
}

std::shared_ptr<ScreenSource> screen_source() {
    ScreenFactory factory;
    {
        std::lock_guard<std::mutex> lock(g_factory_lock);
        factory = g_factory;
    }
    if (factory) return factory();
    return std::make_shared<SceneSource>();
}

}  // namespace tw
