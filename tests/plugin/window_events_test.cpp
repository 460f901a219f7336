/*
 * Checks how the event strings in image requests become host events. Each table case gets its own
 * window in a manager shared by the suite, sends its requests, and compares the host's record and
 * the logged warnings exactly, order included. A second table does the same in upload mode, where
 * input is mostly swallowed. Separate tests with their own fixtures cover the key mask and the
 * releases that a page reload causes.
 */
#include "window_test_support.hpp"

#include <gtest/gtest.h>

namespace ambertallow {
namespace {

using test::TestClient;
using test::WindowFixture;

// One image request: its events, from the given index or, when none is
// given, from the client's next index. "{k}" is key k, masked.
struct Send {
    std::optional<uint64_t> start;
    std::string events;
};

struct EventCase {
    std::vector<Send> sends;
    std::vector<std::string> recorded;
    // Defaults to none, and the comparison is exact, so a case that lists no warnings also checks
    // that none is logged.
    std::vector<std::string> warnings = {};
};

// Keeps only lines that mention a window in this wording, so that unrelated log output cannot fail
// a case.
std::vector<std::string> eventWarnings(const test::LogCapture& log) {
    std::vector<std::string> ret;
    for(const std::string& line : log.messages()) {
        if(line.find(" in window ") != std::string::npos) {
            ret.push_back(line);
        }
    }
    return ret;
}

// One manager for each table; each case has a window of its own, whose page
// has been loaded and whose first image request has reported the view size.
class EventTableTest {
protected:
    static void setUpFixture() { fixture = new WindowFixture(); }
    static void tearDownFixture() { delete fixture; }

    TestClient openWindow() {
        TestClient client = fixture->open();
        client.loadPage();
        EXPECT_EQ(client.image().status, 200);
        // Drops what opening, loading and the first size report recorded. The record belongs to
        // the shared host, so leftovers would show up in the case's own list.
        fixture->host->takeEvents();
        return client;
    }

    // Reads the record right after the last answer, without polling, so a request's events must
    // have reached the host by the time it is answered.
    void run(TestClient& client, const EventCase& c) {
        test::LogCapture log;
        for(const Send& send : c.sends) {
            ASSERT_EQ(client.image(send.events, 1, 800, 600, send.start).status, 200) << send.events;
        }
        std::vector<std::string> expected;
        for(const std::string& line : c.recorded) {
            expected.push_back(withHandle(line, client.handle()));
        }
        EXPECT_EQ(fixture->host->takeEvents(), expected);
        std::vector<std::string> warnings;
        for(const std::string& line : c.warnings) {
            warnings.push_back(withHandle(line, client.handle()));
        }
        EXPECT_EQ(eventWarnings(log), warnings);
    }

    // "{H}" in a line stands for the window handle.
    static std::string withHandle(std::string line, uint64_t handle) {
        // Handles differ from case to case because the windows share a manager. The loop ends
        // since the digits put in never contain the marker.
        for(size_t pos; (pos = line.find("{H}")) != std::string::npos;) {
            line.replace(pos, 3, std::to_string(handle));
        }
        return line;
    }

    static WindowFixture* fixture;
};

WindowFixture* EventTableTest::fixture = nullptr;

class ClientEvents : public EventTableTest, public testing::TestWithParam<EventCase> {
protected:
    static void SetUpTestSuite() { setUpFixture(); }
    static void TearDownTestSuite() { tearDownFixture(); }
};

// The window starts fresh at event index 0, so the start indices in the table are absolute.
TEST_P(ClientEvents, ActOnceEachInOrder) {
    TestClient client = openWindow();
    run(client, GetParam());
}

// Some numbers in the table: after events 0 and 1 the next index is 2, so a start at 5 skips 3.
// The largest accepted index is 2^63 - 1, and one more drops the whole request. Wheel deltas are
// limited to 180 either way, so -500 gives -180 while -120 passes. A key press event yields a down
// and an up. Surrogates (55296 to 57343) and values above 1114111, the last Unicode code point,
// are dropped without a warning, unlike text that does not parse.
INSTANTIATE_TEST_SUITE_P(Table, ClientEvents, testing::Values(
    EventCase{{{0, "MDN_10_20_0/MUP_10_20_0/"}}, {"down {H} 10 20 0", "move {H} 10 20", "up {H} 10 20 0", "move {H} 10 20"}},
    // Sent again with one more event: only the new one acts.
    EventCase{
        {{0, "MDN_10_20_0/MUP_10_20_0/"}, {0, "MDN_10_20_0/MUP_10_20_0/MMO_11_21/"}},
        {"down {H} 10 20 0", "move {H} 10 20", "up {H} 10 20 0", "move {H} 10 20", "move {H} 11 21"}
    },
    EventCase{{{0, "MMO_1_1/"}, {0, "MMO_1_1/"}}, {"move {H} 1 1"}},
    EventCase{
        {{0, "MMO_1_1/MMO_2_2/"}, {5, "MMO_5_5/MMO_6_6/"}},
        {"move {H} 1 1", "move {H} 2 2", "move {H} 5 5", "move {H} 6 6"},
        {"3 events skipped in window {H}"}
    },
    EventCase{{{9223372036854775807ull, "MMO_1_1/"}}, {"move {H} 1 1"}, {"9223372036854775807 events skipped in window {H}"}},
    EventCase{{{9223372036854775808ull, "MMO_1_1/"}}, {}, {"Too large event index received from client in window {H}, ignoring"}},
    // A button pressed twice goes down once; only a held button comes up.
    EventCase{
        {{0, "MDN_10_20_0/"}, {1, "MDN_10_20_0/"}, {2, "MUP_10_20_0/"}, {3, "MUP_10_20_0/"}},
        {"down {H} 10 20 0", "move {H} 10 20", "move {H} 10 20", "up {H} 10 20 0", "move {H} 10 20", "move {H} 10 20"}
    },
    EventCase{{{0, "MDN_-1_-2_2/MUP_3_4_2/"}}, {"down {H} -1 -2 2", "move {H} -1 -2", "up {H} 3 4 2", "move {H} 3 4"}},
    EventCase{
        {{0, "MDN_1_2_3/XYZ/MMO_1/MMO_1_2_3_4/KDN_/FOUT_1/MMO_1_X/MWH_1_2_99999999999/MMO_7_8/"}},
        {"move {H} 7 8"},
        {
            "Could not parse event 'MDN_1_2_3/' in window {H}",
            "Could not parse event 'XYZ/' in window {H}",
            "Could not parse event 'MMO_1/' in window {H}",
            "Could not parse event 'MMO_1_2_3_4/' in window {H}",
            "Could not parse event 'KDN_/' in window {H}",
            "Could not parse event 'FOUT_1/' in window {H}",
            "Could not parse event 'MMO_1_X/' in window {H}",
            "Could not parse event 'MWH_1_2_99999999999/' in window {H}",
        }
    },
    EventCase{{{0, "MWH_5_5_-500/MWH_5_5_240/MWH_5_5_-120/"}}, {"wheel {H} 5 5 -180", "wheel {H} 5 5 180", "wheel {H} 5 5 -120"}},
    EventCase{{{0, "MDBL_3_4/MOUT_-1_-2/FOUT/"}}, {"dblclick {H} 3 4 0", "leave {H} -1 -2", "blur {H}"}},
    // Non-character keys arrive as their virtual-key codes, characters as themselves.
    EventCase{{{0, "KDN_{16}/KUP_{16}/"}}, {"keydown {H} -16", "keyup {H} -16"}},
    EventCase{{{0, "KPR_{97}/KPR_{1114111}/"}}, {"keydown {H} 97", "keyup {H} 97", "keydown {H} 1114111", "keyup {H} 1114111"}},
    EventCase{{{0, "KDN_{17}/KDN_{17}/KUP_{17}/KUP_{17}/"}}, {"keydown {H} -17", "keydown {H} -17", "keyup {H} -17"}},
    EventCase{{{0, "KUP_{13}/"}}, {}},
    EventCase{{{0, "KPR_{55296}/KPR_{57343}/KPR_{1114112}/KPR_{0}/KDN_{31}/KDN_{124}/KDN_{-16}/KPR_{-5}/"}}, {}},
    EventCase{{{0, "KDN_-2147483648/KUP_2147483647/KPR_-2147483648/"}}, {}}
), test::CaseIndexName());

TEST(ClientEventsMask, SameNumberDecodesWithTheMaskEntryOfItsIndex) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    const std::vector<int>& mask = client.mask();
    ASSERT_GE(mask.size(), 2000u);
    ASSERT_LE(mask.size(), 2500u);
    // An index past the mask's length wraps around it.
    uint64_t far = mask.size() + 7;
    // XOR with the same entry undoes itself: (16 ^ m) ^ m is 16. Index mask.size() + 7 modulo the
    // size is 7 again, so one encoded number serves both requests.
    int encoded = 16 ^ mask[7];
    ASSERT_EQ(client.image("KDN_" + std::to_string(encoded) + "/", 1, 800, 600, 7).status, 200);
    ASSERT_EQ(client.image("KDN_" + std::to_string(encoded) + "/", 1, 800, 600, far).status, 200);
    std::vector<std::string> keys;
    for(const std::string& line : fixture.host->events()) {
        if(line.rfind("keydown", 0) == 0) {
            keys.push_back(line);
        }
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"keydown 1 -16", "keydown 1 -16"}));
}

TEST(ClientEventsMask, NewPageLoadDrawsANewMask) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    // Copied, so the first mask is still there to compare after the second load.
    std::vector<int> first = client.mask();
    client.loadPage();
    EXPECT_NE(client.mask(), first);
}

// The reload itself is reported first, then the releases at position 0 0. Buttons come up as 0
// then 2, although 2 was pressed first. Leave and blur follow, so the program sees no input still
// held.
TEST(ClientEventsReload, HeldButtonsAndKeysAreReleasedBeforeTheNewPage) {
    WindowFixture fixture;
    TestClient client = fixture.open();
    client.loadPage();
    ASSERT_EQ(client.image("MDN_1_1_2/MDN_5_6_0/KDN_{16}/KDN_{9}/").status, 200);
    fixture.host->takeEvents();
    client.loadPage();
    EXPECT_EQ(fixture.host->takeEvents(), (std::vector<std::string>{
        "navigate 1 0", "up 1 0 0 0", "up 1 0 0 2", "keyup 1 -16", "keyup 1 -9", "leave 1 0 0", "blur 1",
    }));
    // The button's release now yields only the pointer move, and the key's release nothing.
    ASSERT_EQ(client.image("MUP_5_6_0/KUP_{16}/").status, 200);
    EXPECT_EQ(fixture.host->takeEvents(), (std::vector<std::string>{"move 1 5 6"})) << "nothing is held any more";
}

// Upload mode: the window's view is 800 wide, so the notice's Cancel button
// covers columns 361 to 437 and rows 78 to 100.
struct UploadModeCase {
    // Sent before upload mode starts, so that a button or key can already be held when it does.
    std::string before;
    std::string during;
    std::vector<std::string> recorded;
};

class UploadModeEvents : public EventTableTest, public testing::TestWithParam<UploadModeCase> {
protected:
    static void SetUpTestSuite() { setUpFixture(); }
    static void TearDownTestSuite() { tearDownFixture(); }
};

// The request under test gives no start index and so continues after the earlier ones. Its warning
// list is empty, which is what checks that malformed events are dropped silently here.
TEST_P(UploadModeEvents, OnlyReleasesAndTheCancelButtonAct) {
    const UploadModeCase& c = GetParam();
    TestClient client = openWindow();
    ASSERT_EQ(client.image(c.before).status, 200);
    fixture->call([&]() { fixture->manager->startFileUpload(client.handle()); });
    fixture->host->takeEvents();
    run(client, EventCase{{{std::nullopt, c.during}}, c.recorded});
}

// The button's edges count as inside: 361,78 and 437,100 work, while column 360, row 101 and the
// point 438,77 do not. A click needs both press and release on the button. Dragging off and back
// before the release still cancels, but a release on the button after one elsewhere does not.
// Cancelling takes effect within the request, so a later move in the same string reaches the
// program.
INSTANTIATE_TEST_SUITE_P(Table, UploadModeEvents, testing::Values(
    UploadModeCase{"", "MDBL_1_1/KDN_{16}/FOUT/MWH_1_1_120/MOUT_1_1/KPR_{97}/MMO_400_90/", {}},
    // Malformed events are dropped silently once they have been read.
    UploadModeCase{"", "MDN_1_2_3/XYZ/MMO_1/FOUT_1/", {}},
    UploadModeCase{"", "MDN_400_90_1/MUP_400_90_1/MDN_400_90_2/MUP_400_90_2/", {}},
    UploadModeCase{"", "MDN_400_90_0/MUP_400_90_0/", {"cancelupload {H}"}},
    UploadModeCase{"", "MDN_361_78_0/MUP_437_100_0/", {"cancelupload {H}"}},
    UploadModeCase{"", "MDN_360_90_0/MUP_360_90_0/MDN_400_101_0/MUP_400_101_0/MDN_438_77_0/MUP_438_77_0/", {}},
    // Released off the button: only redrawn; the next full click cancels.
    UploadModeCase{"", "MDN_400_90_0/MUP_10_10_0/MUP_400_90_0/MDN_400_90_0/MUP_400_90_0/", {"cancelupload {H}"}},
    UploadModeCase{"", "MDN_400_90_0/MMO_10_10/MMO_400_80/MUP_400_90_0/", {"cancelupload {H}"}},
    // After cancelling, events act normally again.
    UploadModeCase{"", "MDN_400_90_0/MUP_400_90_0/MMO_1_2/", {"cancelupload {H}", "move {H} 1 2"}},
    // What was held before upload mode is still released.
    UploadModeCase{"MDN_5_5_0/KDN_{16}/", "MUP_5_5_0/KUP_{16}/", {"up {H} 5 5 0", "keyup {H} -16"}}
), test::CaseIndexName());

}
}
