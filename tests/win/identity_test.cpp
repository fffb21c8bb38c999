// This PC's identity on the Windows runtime: the private key is stored only as DPAPI protects it
// for the current user, opens again through DPAPI, and a file DPAPI can't open is kept as it is.
#include <windows.h>

#include <dpapi.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/file.h"
#include "common/json_util.h"
#include "temp_folder.h"
#include "trust/identity.h"
#include "trust/trust.h"

namespace tw {
namespace {

bool holds(const std::string& text, const std::uint8_t* bytes, std::size_t n) {
    return text.find(std::string(reinterpret_cast<const char*>(bytes), n)) != std::string::npos;
}

TEST(WinIdentity, ThePrivateKeyIsStoredOnlyAsDpapiProtectsIt) {
    std::string folder = test::temp_folder("twinloom-id-");
    Identity id = load_identity(folder);
    ASSERT_EQ(id.state, IdentityState::created);
    std::string text;
    ASSERT_TRUE(read_file(join_path(folder, IDENTITY_FILE), text));
    const Key32& secret = id.pair.private_key();
    // Neither the raw bytes nor any text form of them is in the file.
    EXPECT_FALSE(holds(text, secret.data(), secret.size()));
    EXPECT_EQ(text.find(to_base64(secret)), std::string::npos);
    EXPECT_EQ(text.find(to_hex(secret.data(), secret.size())), std::string::npos);
    json j = parse_json(text);
    ASSERT_TRUE(field(j, "protected_private").is_string());
    EXPECT_TRUE(field(j, "private").is_null());

    // What is stored opens through DPAPI itself to the very key.
    std::optional<Bytes> blob = from_base64(j["protected_private"].get<std::string>());
    ASSERT_TRUE(blob);
    DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()}, out{};
    ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
    ASSERT_EQ(out.cbData, 32u);
    EXPECT_EQ(std::memcmp(out.pbData, secret.data(), 32), 0);
    LocalFree(out.pbData);

    Identity again = load_identity(folder);
    EXPECT_EQ(again.state, IdentityState::loaded);
    EXPECT_EQ(again.pair.public_key(), id.pair.public_key());
}

TEST(WinIdentity, AFileDpapiCantOpenIsKeptAndLinksNobodyUntilANewIdentity) {
    std::string folder = test::temp_folder("twinloom-locked-");
    Identity id = load_identity(folder);
    ASSERT_EQ(id.state, IdentityState::created);
    std::string path = join_path(folder, IDENTITY_FILE), text;
    ASSERT_TRUE(read_file(path, text));
    json j = parse_json(text);
    // As after a password reset: stored data the system can no longer open for this user. (A
    // blob with one byte changed is not enough under Wine, whose DPAPI opens it to other bytes;
    // those give a private key that doesn't match the public one: a damaged file.)
    Bytes blob(200);
    random_fill(blob.data(), blob.size());
    j["protected_private"] = to_base64(blob);
    std::string locked = j.dump(2);
    ASSERT_EQ(replace_file(path, locked), WriteResult::ok);

    Trust trust(folder);
    EXPECT_TRUE(trust.identity_locked());
    EXPECT_FALSE(trust.has_identity());
    std::string after;
    ASSERT_TRUE(read_file(path, after));
    EXPECT_EQ(after, locked) << "the file is kept as it is";

    trust.new_identity();
    EXPECT_TRUE(trust.has_identity());
    EXPECT_FALSE(trust.identity_locked());
    EXPECT_NE(trust.public_key(), id.pair.public_key());
    std::string kept;
    EXPECT_TRUE(read_file(path + ".old", kept));
    EXPECT_EQ(kept, locked);
}

}  // namespace
}  // namespace tw
