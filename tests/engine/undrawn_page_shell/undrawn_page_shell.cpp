// Stands in for the headless shell: runs the real one with the same arguments
// and passes the DevTools pipe through, but makes pages draw nothing, as the
// shell now and then leaves a page created among many: their frames come back
// without damage and without a screenshot. Which pages: the first one created
// ($UNDRAWN_PAGES=first, the default), every one (=all) or none (=none).
// Replies to the commands named by $LATE_REPLIES (a method) on an undrawn
// page come late: only once the engine closes that page, just before the
// close's reply, as a busy Chromium's replies may still be on their way when
// the page goes; from the page's command numbered $LATE_REPLIES_FROM (1, the
// first, when not set) on. With $LATE_REPLIES_UNTIL=drawn they come later
// still: just before the first reply to a command on a page that draws (the
// new page, once the engine has attached it). When $PIPE_RECORD names a file, a line is added
// there for every command that passes ("command METHOD") and every event
// ("event METHOD").

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

using Json = nlohmann::json;

const int CommandFd = 3;
const int ReplyFd = 4;

// What the two directions of the pipe know about the pages.
class UndrawnPages {
public:
    UndrawnPages(bool none, bool every, std::string lateMethod, int lateFrom, bool lateUntilDrawn)
        : none_(none), every_(every), lateMethod_(std::move(lateMethod)), lateFrom_(lateFrom), lateUntilDrawn_(lateUntilDrawn) {}

    // A command from the engine on its way to Chromium.
    void onCommand(const Json& command) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string method = command.value("method", "");
        std::string session = command.value("sessionId", "");
        if(!session.empty() && undrawnSessions_.count(session) == 0) {
            drawnPageCommands_.insert(command.value("id", 0));
        }
        if(method == "Target.createTarget") {
            createCommands_.insert(command.value("id", 0));
        } else if(method == "HeadlessExperimental.beginFrame" && undrawnSessions_.count(command.value("sessionId", "")) != 0) {
            undrawnFrames_.insert(command.value("id", 0));
        } else if(method == lateMethod_ && undrawnSessions_.count(command.value("sessionId", "")) != 0) {
            if(++lateMethodCommands_[command.value("sessionId", "")] >= lateFrom_) {
                lateCommands_.insert(command.value("id", 0));
            }
        } else if(method == "Target.closeTarget" && undrawnTargets_.count(command["params"].value("targetId", "")) != 0) {
            closeCommands_.insert(command.value("id", 0));
        }
    }

    // A message from Chromium on its way to the engine: what goes on instead
    // (a late reply is held, and comes with the reply to its page's close);
    // a frame of an undrawn page loses its picture.
    std::vector<Json> onMessage(Json message) {
        std::lock_guard<std::mutex> lock(mutex_);
        if(none_) {
            return {message};
        }
        if(message.value("method", "") == "Target.attachedToTarget") {
            const Json& params = message["params"];
            sessionsByTarget_[params["targetInfo"].value("targetId", "")] = params.value("sessionId", "");
            markUndrawn_();
            return {message};
        }
        int id = message.value("id", 0);
        if(lateCommands_.erase(id) != 0) {
            lateReplies_.push_back(message);
            return {};
        }
        bool drawnPageReply = drawnPageCommands_.erase(id) != 0;
        if((closeCommands_.erase(id) != 0 && !lateUntilDrawn_) || (drawnPageReply && lateUntilDrawn_)) {
            std::vector<Json> messages = std::move(lateReplies_);
            lateReplies_.clear();
            messages.push_back(message);
            return messages;
        }
        if(id != 0 && message.contains("result")) {
            changeReply_(message, id);
        }
        return {message};
    }

private:
    void changeReply_(Json& message, int id) {
        if(undrawnFrames_.erase(id) != 0) {
            message["result"] = {{"hasDamage", false}};
        } else if(createCommands_.erase(id) != 0 && (every_ || undrawnTargets_.empty())) {
            undrawnTargets_.insert(message["result"].value("targetId", ""));
            markUndrawn_();
        }
    }

    void markUndrawn_() {
        for(const std::string& target : undrawnTargets_) {
            auto session = sessionsByTarget_.find(target);
            if(session != sessionsByTarget_.end()) {
                undrawnSessions_.insert(session->second);
            }
        }
    }

    const bool none_;
    const bool every_;
    const std::string lateMethod_;
    const int lateFrom_;
    const bool lateUntilDrawn_;
    std::mutex mutex_;
    std::set<int> createCommands_;
    std::set<std::string> undrawnTargets_;
    std::map<std::string, std::string> sessionsByTarget_;
    std::set<std::string> undrawnSessions_;
    std::set<int> undrawnFrames_;
    // The commands of lateMethod so far by session, and those whose replies come late.
    std::map<std::string, int> lateMethodCommands_;
    std::set<int> lateCommands_;
    std::set<int> closeCommands_;
    // The commands on pages that draw, until their replies.
    std::set<int> drawnPageCommands_;
    std::vector<Json> lateReplies_;
};

// Writes the whole text; false when the descriptor has failed.
bool writeAll(int to, const std::string& text) {
    for(size_t written = 0; written < text.size();) {
        ssize_t w = write(to, text.data() + written, text.size() - written);
        if(w < 0 && errno == EINTR) {
            continue;
        }
        if(w <= 0) {
            return false;
        }
        written += (size_t)w;
    }
    return true;
}

// Copies NUL-framed JSON messages from one descriptor to another, each
// replaced on the way by what change makes of it; closes the writing end at
// the end of input.
void relay(int from, int to, const std::function<std::vector<Json>(Json)>& change) {
    std::string buffer;
    char chunk[1 << 16];
    while(true) {
        ssize_t n = read(from, chunk, sizeof(chunk));
        if(n < 0 && errno == EINTR) {
            continue;
        }
        if(n <= 0) {
            break;
        }
        buffer.append(chunk, (size_t)n);
        size_t end;
        while((end = buffer.find('\0')) != std::string::npos) {
            Json message = Json::parse(buffer.begin(), buffer.begin() + (ptrdiff_t)end, nullptr, false);
            std::string out = buffer.substr(0, end + 1);
            buffer.erase(0, end + 1);
            if(!message.is_discarded()) {
                out.clear();
                for(const Json& changed : change(std::move(message))) {
                    out += changed.dump();
                    out.push_back('\0');
                }
            }
            if(!writeAll(to, out)) {
                return;
            }
        }
    }
    close(to);
}

// The lines of $PIPE_RECORD, when it is set.
class PipeRecord {
public:
    PipeRecord() {
        if(const char* path = getenv("PIPE_RECORD")) {
            file_ = fopen(path, "a");
        }
    }

    void add(const char* kind, const Json& message) {
        if(file_ == nullptr || !message.contains("method")) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        fprintf(file_, "%s %s\n", kind, message.value("method", "").c_str());
        fflush(file_);
    }

private:
    FILE* file_ = nullptr;
    std::mutex mutex_;
};

}

int main(int argc, char** argv) {
    const char* which = getenv("UNDRAWN_PAGES");
    const char* late = getenv("LATE_REPLIES");
    const char* lateFrom = getenv("LATE_REPLIES_FROM");
    const char* lateUntil = getenv("LATE_REPLIES_UNTIL");
    UndrawnPages pages(which != nullptr && strcmp(which, "none") == 0, which != nullptr && strcmp(which, "all") == 0,
                       late != nullptr ? late : "", lateFrom != nullptr && *lateFrom != 0 ? atoi(lateFrom) : 1,
                       lateUntil != nullptr && strcmp(lateUntil, "drawn") == 0);
    PipeRecord record;

    int command[2];
    int reply[2];
    if(pipe2(command, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
        return 1;
    }
    // The child's ends above 10, so that placing one on 3 or 4 cannot overwrite the other.
    int childCommand = fcntl(command[0], F_DUPFD_CLOEXEC, 10);
    int childReply = fcntl(reply[1], F_DUPFD_CLOEXEC, 10);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, childCommand, CommandFd);
    posix_spawn_file_actions_adddup2(&actions, childReply, ReplyFd);
    std::vector<char*> args(argv, argv + argc);
    std::string shell = CHROMIUM_HEADLESS_SHELL;
    args[0] = shell.data();
    args.push_back(nullptr);
    pid_t chromium = 0;
    int spawned = posix_spawn(&chromium, shell.c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if(spawned != 0) {
        return 1;
    }
    close(command[0]);
    close(reply[1]);
    close(childCommand);
    close(childReply);

    std::thread commands([&]() {
        relay(CommandFd, command[1], [&](Json message) {
            record.add("command", message);
            pages.onCommand(message);
            return std::vector<Json>{message};
        });
    });
    relay(reply[0], ReplyFd, [&](Json message) {
        record.add("event", message);
        return pages.onMessage(std::move(message));
    });
    int status = 0;
    waitpid(chromium, &status, 0);
    // Chromium has ended: the engine's side of the commands is let go.
    commands.detach();
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
