#include "receiver/receive.h"

namespace tw {

// A headless PC has neither an NVIDIA decoder nor a system video decoder.
bool gpu_decoder_available() {
    return false;
}
json decodable_codecs() {
    return json::array();
}
bool card_decodes_full_colour(Overlay&) {
    return false;
}

}  // namespace tw
