/*
 * Plays the engine's part towards DownloadManager and checks what reaches the window. A test
 * announces a download, accepts it to learn the path of its file, writes that file itself and then
 * reports progress or an end under the same id. The manager's notices are posted as tasks, so the
 * window's records are complete only after deliverNotices(). The files on disk, the start and item
 * callbacks and the recorded notices together show who owns a file and when it goes.
 */
#include "download_manager.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cef_task.hpp"
#include "timeout.hpp"
#include "ui_thread_fixture.hpp"

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// An item has one state at a time, so exactly one of the fake item's four state queries is true.
enum class ItemState { InProgress, Complete, Canceled, Interrupted };

class FakeDownloadItem : public CefDownloadItem {
public:
    // Without a name, as at the announcement: the name comes with it.
    FakeDownloadItem(uint32_t id, ItemState state, int percent, std::string name = "")
        : id_(id), state_(state), percent_(percent), name_(std::move(name)) {}

    bool IsValid() override { return true; }
    bool IsInProgress() override { return state_ == ItemState::InProgress; }
    bool IsComplete() override { return state_ == ItemState::Complete; }
    bool IsCanceled() override { return state_ == ItemState::Canceled; }
    bool IsInterrupted() override { return state_ == ItemState::Interrupted; }
    int GetPercentComplete() override { return percent_; }
    int64_t GetReceivedBytes() override { return 0; }
    // A percentage of -1 stands for unknown progress, and the total size is then reported as
    // unknown too.
    int64_t GetTotalBytes() override { return percent_ == -1 ? -1 : 100; }
    uint32_t GetId() override { return id_; }
    CefString GetURL() override { return "http://127.0.0.1/file"; }
    CefString GetSuggestedFileName() override { return name_; }
    CefString GetFullPath() override { return ""; }
    CefString GetMimeType() override { return "application/octet-stream"; }

private:
    uint32_t id_;
    ItemState state_;
    int percent_;
    std::string name_;

    IMPLEMENT_REFCOUNTING(FakeDownloadItem);
};

// Stands for the engine's permission to start: as long as paths is empty, the download was not
// started. More than one entry would mean that it was started twice.
class FakeStartCallback : public CefBeforeDownloadCallback {
public:
    void Continue(const CefString& downloadPath, bool showDialog) override {
        paths.push_back(downloadPath.ToString());
        // Stays true once a dialog was asked for, even if a later call asks for none.
        dialogShown = dialogShown || showDialog;
    }

    std::vector<std::string> paths;
    bool dialogShown = false;

    IMPLEMENT_REFCOUNTING(FakeStartCallback);
};

// Counts cancels instead of acting on them, so a test can tell one cancel from none or several.
class FakeItemCallback : public CefDownloadItemCallback {
public:
    void Cancel() override { ++cancels; }
    void Pause() override {}
    void Resume() override {}

    int cancels = 0;

    IMPLEMENT_REFCOUNTING(FakeItemCallback);
};

// Keeps the notices in the order of their arrival. The completed list shares ownership of its
// files, so a file lives at least until its entry is cleared.
class RecordingDownloadWindow : public DownloadManagerEventHandler {
public:
    void onPendingDownloadCountChanged(int count) override { counts.push_back(count); }
    void onDownloadProgressChanged(std::vector<int> progress) override { progressLists.push_back(std::move(progress)); }
    void onDownloadCompleted(std::shared_ptr<CompletedDownload> file) override { completed.push_back(std::move(file)); }

    std::vector<int> counts;
    std::vector<std::vector<int>> progressLists;
    std::vector<std::shared_ptr<CompletedDownload>> completed;
};

void writeFile(const std::string& path, const std::string& content) {
    // The temporary stream is closed at the end of the statement, so the content is on disk when
    // the function returns.
    std::ofstream(std::filesystem::path(path), std::ios::binary) << content;
}

// Builds window, manager and handler in the order of their declaration, since each initializer
// uses the member before it. Both the manager pointer and the handler keep the manager alive.
class DownloadManagerTest : public UIThreadTest {
protected:
    // The engine announces a download; its start callback is kept for the test.
    CefRefPtr<FakeStartCallback> announce(uint32_t id, const std::string& name) {
        CefRefPtr<FakeStartCallback> callback = new FakeStartCallback();
        handler_->OnBeforeDownload(nullptr, new FakeDownloadItem(id, ItemState::InProgress, 0), name, callback);
        return callback;
    }

    // The default callback is created anew for each call, so cancels are not counted across
    // updates unless a test passes its own.
    void update(uint32_t id, ItemState state, int percent, CefRefPtr<FakeItemCallback> callback = new FakeItemCallback(),
                const std::string& name = "") {
        handler_->OnDownloadUpdated(nullptr, new FakeDownloadItem(id, state, percent, name), callback);
    }

    // Delivers the notices posted so far to the window.
    void deliverNotices() {
        // The quit task queues behind the notices already posted, so the loop delivers those
        // before it ends.
        postTask([]() { CefQuitMessageLoop(); });
        runMessageLoop();
    }

    // Accepts the oldest pending download and returns the file it goes into.
    std::string acceptInto(const CefRefPtr<FakeStartCallback>& callback) {
        manager_->acceptPendingDownload();
        // ASSERT_EQ can't be used in a function that returns a value. The check therefore goes on
        // after a failure, and the next line must not call back() on an empty list.
        EXPECT_EQ(callback->paths.size(), 1u);
        return callback->paths.empty() ? std::string() : callback->paths.back();
    }

    // Drops both owners, as the handler alone would keep the manager alive. Afterwards announce(),
    // update() and acceptInto() can't be used in the same test.
    void releaseManager() {
        handler_ = nullptr;
        manager_.reset();
    }

    std::shared_ptr<RecordingDownloadWindow> window_ = std::make_shared<RecordingDownloadWindow>();
    std::shared_ptr<DownloadManager> manager_ = std::make_shared<DownloadManager>(window_);
    CefRefPtr<CefDownloadHandler> handler_ = manager_->createCefDownloadHandler();
};

TEST_F(DownloadManagerTest, NoPendingDownload_AcceptDoesNothing) {
    manager_->acceptPendingDownload();
    deliverNotices();
    // Not even a count of zero is sent when a press finds nothing pending.
    EXPECT_THAT(window_->counts, IsEmpty());
    EXPECT_THAT(window_->progressLists, IsEmpty());
}

TEST_F(DownloadManagerTest, TwoDownloads_AcceptedInAnnouncementOrderOnePerPress) {
    // The ids fall from 41 to 17, so accepting by id order would start the wrong download first.
    CefRefPtr<FakeStartCallback> first = announce(41, "a.txt");
    CefRefPtr<FakeStartCallback> second = announce(17, "b.txt");
    deliverNotices();
    EXPECT_THAT(window_->counts, ElementsAre(1, 2));
    EXPECT_TRUE(first->paths.empty());

    std::string firstPath = acceptInto(first);
    EXPECT_TRUE(second->paths.empty());
    std::string secondPath = acceptInto(second);
    // A third press with nothing left must neither start a download again nor send another notice.
    manager_->acceptPendingDownload();
    deliverNotices();

    EXPECT_THAT(window_->counts, ElementsAre(1, 2, 1, 0));
    // Each accept sends the whole list of running downloads, both still at 0 percent.
    EXPECT_THAT(window_->progressLists, ElementsAre(ElementsAre(0), ElementsAre(0, 0)));
    // The file on disk gets a numbered name, not the suggested "a.txt".
    EXPECT_EQ(std::filesystem::path(firstPath).filename(), "file_1.bin");
    EXPECT_EQ(std::filesystem::path(secondPath).filename(), "file_2.bin");
    EXPECT_EQ(std::filesystem::path(firstPath).parent_path(), std::filesystem::path(secondPath).parent_path());
    EXPECT_TRUE(std::filesystem::is_directory(std::filesystem::path(firstPath).parent_path()));
    EXPECT_FALSE(first->dialogShown);
}

TEST_F(DownloadManagerTest, Progress_OrderedByAnnouncementNotByEngineId) {
    // Sorted by engine id, the list below would be 20, 70 instead of 70, 20.
    CefRefPtr<FakeStartCallback> first = announce(90, "a");
    CefRefPtr<FakeStartCallback> second = announce(3, "b");
    acceptInto(first);
    acceptInto(second);
    update(90, ItemState::InProgress, 70);
    update(3, ItemState::InProgress, 20);
    deliverNotices();
    EXPECT_THAT(window_->progressLists.back(), ElementsAre(70, 20));
}

TEST_F(DownloadManagerTest, Progress_UnknownShowsHalfAndOutOfRangeIsClamped) {
    // Pairs of reported and shown percentage. Only -1 means unknown and shows 50; -7 is merely out
    // of range and is raised to 0.
    const std::vector<std::pair<int, int>> cases = {{-1, 50}, {0, 0}, {37, 37}, {100, 100}, {150, 100}, {-7, 0}};
    CefRefPtr<FakeStartCallback> callback = announce(5, "a");
    acceptInto(callback);
    for(const auto& [reported, shown] : cases) {
        update(5, ItemState::InProgress, reported);
        deliverNotices();
        EXPECT_THAT(window_->progressLists.back(), ElementsAre(shown)) << "reported " << reported;
    }
}

TEST_F(DownloadManagerTest, UpdateOfPendingOrUnknownDownload_ChangesNothing) {
    announce(5, "a");
    deliverNotices();
    // Download 5 is announced but not accepted, and 6 was never announced. Neither may enter the
    // progress list, and 6 may not count as completed.
    update(5, ItemState::InProgress, 30);
    update(6, ItemState::Complete, 100);
    deliverNotices();
    EXPECT_THAT(window_->progressLists, IsEmpty());
    EXPECT_THAT(window_->completed, IsEmpty());
}

// A pending download that the engine drops (its page went) leaves the count
// at once, and the next press accepts the one after it.
TEST_F(DownloadManagerTest, PendingDownloadDroppedByTheEngine_LeavesTheCountAndIsNeverStarted) {
    for(ItemState state : {ItemState::Canceled, ItemState::Interrupted}) {
        CefRefPtr<FakeStartCallback> dropped = announce(1, "a");
        CefRefPtr<FakeStartCallback> next = announce(2, "b");
        update(1, state, 0);
        deliverNotices();
        // Two were pending, and the drop alone lowers the count to 1, without a press.
        EXPECT_EQ(window_->counts.back(), 1);
        acceptInto(next);
        EXPECT_TRUE(dropped->paths.empty());
        // Nothing is pending now; this press would start the dropped download if it were still
        // queued.
        manager_->acceptPendingDownload();
        deliverNotices();
        EXPECT_EQ(window_->counts.back(), 0);
        EXPECT_TRUE(dropped->paths.empty());
        // Ends download 2, because the next pass announces the same ids again.
        update(2, ItemState::Canceled, 0);
    }
}

TEST_F(DownloadManagerTest, Completed_FileStaysUntilTheLastHolderLetsGo) {
    CefRefPtr<FakeStartCallback> callback = announce(5, "report.pdf");
    std::string path = acceptInto(callback);
    writeFile(path, "content");
    update(5, ItemState::InProgress, 60);
    update(5, ItemState::Complete, 100);
    deliverNotices();

    ASSERT_EQ(window_->completed.size(), 1u);
    std::shared_ptr<CompletedDownload> file = window_->completed.front();
    // Clearing the window's list leaves the local pointer as the holder, so the reset further down
    // decides when the file goes.
    window_->completed.clear();
    EXPECT_EQ(file->name(), "report.pdf");
    EXPECT_EQ(file->path(), std::filesystem::path(path));
    // A completed download leaves the progress list.
    EXPECT_THAT(window_->progressLists.back(), IsEmpty());

    std::filesystem::path folder = file->path().parent_path();
    // The file must outlive the manager that made it. Its folder goes only with the file, as the
    // last checks show.
    releaseManager();
    EXPECT_TRUE(std::filesystem::exists(path));
    file.reset();
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The engine may learn a download's final name only as it writes it.
TEST_F(DownloadManagerTest, Completed_NamedAsTheEngineNamesTheFinishedDownload) {
    CefRefPtr<FakeStartCallback> callback = announce(5, "export");
    writeFile(acceptInto(callback), "content");
    update(5, ItemState::InProgress, 60, new FakeItemCallback(), "export");
    // The name in the completing update wins over both the announced one and the one in the
    // earlier update.
    update(5, ItemState::Complete, 100, new FakeItemCallback(), "report.csv");
    deliverNotices();

    ASSERT_EQ(window_->completed.size(), 1u);
    EXPECT_EQ(window_->completed.front()->name(), "report.csv");
}

TEST_F(DownloadManagerTest, CanceledOrInterrupted_PartialFileDeletedAndDropped) {
    for(ItemState state : {ItemState::Canceled, ItemState::Interrupted}) {
        // Each pass has its own id, so the second doesn't depend on how the first ended.
        uint32_t id = state == ItemState::Canceled ? 1 : 2;
        CefRefPtr<FakeStartCallback> callback = announce(id, "a");
        std::string path = acceptInto(callback);
        writeFile(path, "partial");
        CefRefPtr<FakeItemCallback> itemCallback = new FakeItemCallback();
        update(id, state, 40, itemCallback);
        deliverNotices();
        // The item callback is cancelled once even though the engine has already reported the end.
        EXPECT_EQ(itemCallback->cancels, 1);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_THAT(window_->progressLists.back(), IsEmpty());
        EXPECT_THAT(window_->completed, IsEmpty());
    }
}

// The engine writes a download's file only once it is complete: a download
// that ends before leaves nothing to delete, and no warning.
TEST_F(DownloadManagerTest, EndedBeforeItsFileWasWritten_NoWarning) {
    CefRefPtr<FakeStartCallback> interrupted = announce(1, "a");
    acceptInto(interrupted);
    // Two ways to end without a file are covered: the engine interrupts download 1, and releasing
    // the manager ends download 2.
    CefRefPtr<FakeStartCallback> running = announce(2, "b");
    acceptInto(running);
    update(2, ItemState::InProgress, 10);
    // Capturing starts after both accepts, so the text comes from the ending alone.
    CaptureStderr();
    update(1, ItemState::Interrupted, 5);
    releaseManager();
    deliverNotices();
    EXPECT_THAT(GetCapturedStderr(), Not(HasSubstr("Deleting file")));
}

TEST_F(DownloadManagerTest, FileThatCannotBeDeleted_Warning) {
    CefRefPtr<FakeStartCallback> callback = announce(1, "a");
    std::filesystem::path path = acceptInto(callback);
    // A directory with a file in it takes the place of the download's file, since a plain remove
    // fails on a directory that isn't empty.
    std::filesystem::create_directory(path);
    writeFile((path / "blocker").string(), "x");
    CaptureStderr();
    update(1, ItemState::Interrupted, 5);
    // The warning is written during the update itself, so no notices need to be delivered first.
    EXPECT_THAT(GetCapturedStderr(), HasSubstr("Deleting file " + path.string() + " failed"));
    // Clears away by hand what the manager could not delete.
    std::filesystem::remove_all(path);
}

TEST_F(DownloadManagerTest, FileNumbers_NeverReusedAfterACancel) {
    CefRefPtr<FakeStartCallback> first = announce(1, "a");
    acceptInto(first);
    update(1, ItemState::Canceled, 0);
    CefRefPtr<FakeStartCallback> second = announce(2, "b");
    // The cancelled download used file_1.bin. Its number stays used although nothing is running
    // any more.
    EXPECT_EQ(std::filesystem::path(acceptInto(second)).filename(), "file_2.bin");
}

TEST_F(DownloadManagerTest, ManagerGone_RunningDownloadCanceledAndPendingNeverStarted) {
    CefRefPtr<FakeStartCallback> running = announce(1, "a");
    CefRefPtr<FakeStartCallback> pending = announce(2, "b");
    std::string path = acceptInto(running);
    writeFile(path, "partial");
    CefRefPtr<FakeItemCallback> itemCallback = new FakeItemCallback();
    // The update hands over the item callback through which the running download is cancelled
    // later.
    update(1, ItemState::InProgress, 10, itemCallback);
    std::filesystem::path folder = std::filesystem::path(path).parent_path();

    releaseManager();
    // Notices posted before the release are still queued; running them now checks that they cope
    // with the manager being gone.
    deliverNotices();

    EXPECT_EQ(itemCallback->cancels, 1);
    EXPECT_TRUE(pending->paths.empty());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(DownloadManagerTest, Handler_KeepsTheManagerAlive) {
    std::weak_ptr<DownloadManager> weakManager = manager_;
    manager_.reset();
    EXPECT_FALSE(weakManager.expired());
    // Once the handler goes too, nothing may hold the manager, which also rules out a cycle
    // between the two.
    handler_ = nullptr;
    EXPECT_TRUE(weakManager.expired());
}

}
