// The own scheme's addresses and the reserved ones Chromium loads for them:
// every address of the scheme comes back exactly as Chromium would write it,
// and no other address is touched.

#include <gtest/gtest.h>

#include "scheme/own_schemes.hpp"

namespace enginetest {
namespace {

TEST(EngineOwnSchemeAddress, SchemeAddressesComeBackInTheirCanonicalForm) {
    const std::pair<const char*, const char*> cases[] = {
        {"wandelcroft://bookmarks/", "wandelcroft://bookmarks/"},
        {"wandelcroft://bookmarks", "wandelcroft://bookmarks/"},
        {"WandelCroft://BookMarks/Path?Q=1#F", "wandelcroft://bookmarks/Path?Q=1#F"},
        {"wandelcroft://bookmarks?x", "wandelcroft://bookmarks/?x"},
        {"wandelcroft:bookmarks/", "wandelcroft://bookmarks/"},
        {"wandelcroft://bookmarks:81/a", "wandelcroft://bookmarks:81/a"},
    };
    engine::OwnSchemes schemes;
    schemes.addSchemes({{"wandelcroft", 7}});
    for(const auto& [address, canonical] : cases) {
        std::string reserved = schemes.engineUrl(address);
        EXPECT_TRUE(schemes.isEngineUrl(reserved)) << address << " -> " << reserved;
        // The reserved form itself is left open; it must only be recognised and not carry the
        // scheme's own prefix.
        EXPECT_EQ(reserved.find("wandelcroft://"), std::string::npos) << reserved;
        EXPECT_EQ(schemes.shownUrl(reserved), canonical) << address << " -> " << reserved;
    }
}

// Near misses: "wandelcroft.invalid" in a path or at the front of a longer host, the scheme inside
// a data address, and an address with a user name, which engineUrl also leaves alone.
TEST(EngineOwnSchemeAddress, OtherAddressesStayAsTheyAre) {
    const char* const addresses[] = {
        "http://127.0.0.1:8080/", "https://example.com/wandelcroft.invalid", "http://wandelcroft.invalid.example.com/",
        "about:blank", "data:text/plain,wandelcroft://x/", "other://bookmarks/", "wandelcroft://user@bookmarks/",
    };
    engine::OwnSchemes schemes;
    schemes.addSchemes({{"wandelcroft", 7}});
    for(const char* address : addresses) {
        EXPECT_EQ(schemes.shownUrl(address), address);
        EXPECT_FALSE(schemes.isEngineUrl(address)) << address;
    }
    EXPECT_EQ(schemes.engineUrl("http://127.0.0.1:8080/"), "http://127.0.0.1:8080/");
    EXPECT_EQ(schemes.engineUrl("wandelcroft://user@bookmarks/"), "wandelcroft://user@bookmarks/");
}

TEST(EngineOwnSchemeAddress, FactoriesNeedTheSchemeRegisteredAtStart) {
    engine::OwnSchemes schemes;
    schemes.addSchemes({{"wandelcroft", 7}});
    // The result hangs on the scheme name given to addSchemes before, so a null factory is enough
    // here.
    EXPECT_TRUE(schemes.registerFactory("wandelcroft", "", nullptr));
    EXPECT_FALSE(schemes.registerFactory("other", "", nullptr));
}

}
}
