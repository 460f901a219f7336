// What a page that floods its browser costs the engine: its console calls and
// uncaught errors never reach the pipe, history entries it pushes in a burst
// are not each answered with the whole history, and frames that keep
// navigating do not hold back the report of its stop of loading. The pipe is
// watched by the stand-in for the headless shell, which records what passes
// through it. Each test has an engine of its own: a page that floods keeps
// its Chromium busy for a while after it has gone.

#include "engine_test_support.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

namespace enginetest {
namespace {

// How long a flood may take to pass: every message goes through the
// stand-in, which parses it, and the engine. Under two full test runs and a
// sanitizer run at once (load 34), 29 of 40 pushed entries of 100 kB had
// passed after 30 s, and frames that kept navigating held their page's load
// past 60 s under a sanitizer run.
constexpr int FloodSeconds = 180;

// Logs and throws a few thousand times, then shows that it is done.
const char* const ConsolePage = R"html(<html><head><title>flooding</title></head><body><script>
for (let i = 0; i < 5000; ++i) console.log('x', i);
for (let i = 0; i < 100; ++i) setTimeout(() => { throw new Error('e' + i); }, 0);
setTimeout(() => { document.title = 'done'; }, 100);
</script></body></html>)html";

// Pushes 40 entries with addresses of 100 kB, one every 20 ms, then shows that it is done.
const char* const HistoryPage = R"html(<html><head><title>pushing</title></head><body><script>
let pushed = 0;
const timer = setInterval(() => {
  history.pushState(null, '', '/' + 'a'.repeat(1e5) + pushed);
  if (++pushed === 40) { clearInterval(timer); document.title = 'pushed'; }
}, 20);
</script></body></html>)html";

// Changes its fragment every 2 ms: at most 25 times while its parent loads,
// and once it has loaded, on until 50 times after the parent has changed its
// own; the last frame to end titles its parent "flood ended". Counted, not
// timed: Chromium takes milliseconds over each change, and a flood that lasts
// until some time after the load grows with the time the load takes, which
// waits behind the flood.
const char* const FragmentFloodFrame = R"html(<html><body><script>
let changes = 0;
let sinceParentChanged = 0;
const timer = setInterval(() => {
  if (!parent.loaded && changes >= 25) return;
  location.hash = 'f' + ++changes;
  if (parent.location.hash !== '#main' || ++sinceParentChanged < 50) return;
  clearInterval(timer);
  if (++parent.framesDone === parent.frames.length) parent.document.title = 'flood ended';
}, 2);
</script></body></html>)html";

// 40 frames that keep navigating; meanwhile the main frame changes its own
// fragment, once it has loaded.
const char* const FramesPage = R"html(<html><head><title>frames</title></head><body><script>
var loaded = false;
var framesDone = 0;
for (let i = 0; i < 40; ++i) document.write('<iframe src="/fragments" width="20" height="20"></iframe>');
onload = () => {
  loaded = true;
  setTimeout(() => { location.hash = 'main'; }, 0);
};
</script></body></html>)html";

// Counts addresses instead of keeping them.
class AddressCountingClient : public RecordingClient {
public:
    AddressCountingClient() : RecordingClient(320, 200) {}

    void OnAddressChange(CefRefPtr<CefBrowser>, CefRefPtr<CefFrame>, const CefString&) override { ++addressChanges; }

    int addressChanges = 0;
};

class PageFloods : public OwnEngineTest {
protected:
    void SetUp() override {
        std::string folder = (std::filesystem::temp_directory_path() / "wandelcroft-pipe-record-XXXXXX").string();
        ASSERT_NE(mkdtemp(folder.data()), nullptr);
        folder_ = folder;
        binary_.emplace("WANDELCROFT_CHROMIUM", UNDRAWN_PAGE_SHELL);
        processes_.emplace("WANDELCROFT_CHROMIUM_PROCESSES", "1");
        undrawnPages_.emplace("UNDRAWN_PAGES", "none");
        record_.emplace("PIPE_RECORD", (folder_ / "pipe").string());
        restartEngine();
    }

    void TearDown() override {
        OwnEngineTest::TearDown();
        std::filesystem::remove_all(folder_);
    }

    // How many lines of the pipe's record read so ("event Runtime.consoleAPICalled").
    size_t recorded(const std::string& line) const {
        std::ifstream file(folder_ / "pipe");
        size_t count = 0;
        for(std::string read; std::getline(file, read);) {
            count += read == line;
        }
        return count;
    }

    std::filesystem::path folder_;
    std::optional<EnvironmentSetting> binary_;
    std::optional<EnvironmentSetting> processes_;
    std::optional<EnvironmentSetting> undrawnPages_;
    std::optional<EnvironmentSetting> record_;
};

TEST_F(PageFloods, ConsoleCallsAndUncaughtErrorsOfAPageNeverReachThePipe) {
    server_.setPage("/console", ConsolePage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    clients_.push_back(client);
    ASSERT_TRUE(openBrowser(client, server_.url("/console")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "done"; }, FloodSeconds)) << describe(client);
    EXPECT_EQ(recorded("event Runtime.consoleAPICalled"), 0u);
    EXPECT_EQ(recorded("event Runtime.exceptionThrown"), 0u);
}

TEST_F(PageFloods, HistoryEntriesPushedInABurstAreNotEachAnsweredWithTheWholeHistory) {
    server_.setPage("/history", HistoryPage);
    CefRefPtr<AddressCountingClient> client = new AddressCountingClient();
    clients_.push_back(client);
    ASSERT_TRUE(openBrowser(client, server_.url("/history")));
    CefRefPtr<CefBrowser> browser = client->browser();
    ASSERT_TRUE(runUntil([&]() { return client->title() == "pushed" && client->addressChanges > 40; }, FloodSeconds)) << describe(client);
    ASSERT_TRUE(runUntil([&]() { return browser->CanGoBack() && !browser->CanGoForward(); }, FloodSeconds));
    // The load itself asks a few times; before, every pushed entry asked too.
    EXPECT_LE(recorded("command Page.getNavigationHistory"), 10u);

    browser->GoBack();
    EXPECT_TRUE(runUntil([&]() { return browser->CanGoForward(); }, FloodSeconds)) << describe(client);
    EXPECT_EQ(browser->GetMainFrame()->GetURL().ToString().size(), server_.url("/").size() + 100000 + 2);
}

// The history is asked again and again while frames keep navigating: the
// stop is reported all the same, at once, with the flags last known (before,
// it waited for a history answer that no navigation came before: until the
// frames were done).
TEST_F(PageFloods, FramesThatKeepNavigatingDoNotHoldBackTheStopOfLoading) {
    server_.setPage("/fragments", FragmentFloodFrame);
    server_.setPage("/frames", FramesPage);
    CefRefPtr<RecordingClient> client = new RecordingClient(320, 200);
    clients_.push_back(client);
    ASSERT_TRUE(openBrowser(client, server_.url("/frames")));
    ASSERT_TRUE(runUntil([&]() { return client->title() == "flood ended"; }, FloodSeconds)) << describe(client);
    const std::vector<std::string>& log = client->log();
    auto stop = std::find_if(log.begin(), log.end(), [](const std::string& entry) { return entry.rfind("OnLoadingStateChange stopped", 0) == 0; });
    auto floodEnded = std::find(log.begin(), log.end(), "OnTitleChange flood ended");
    EXPECT_LT(stop, floodEnded) << "the stop waited for the frames to end" << describe(client);
    EXPECT_FALSE(client->browser()->IsLoading());
}

}
}
