#include "browsers/renderer_watch.hpp"

#include <utility>

#include "cef_task.hpp"

namespace engine {

namespace {

int64_t millisecondsOf(RendererWatch::Clock::duration time) {
    return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(time).count());
}

}

RendererWatch::RendererWatch(PageChannel page, AskChromium askChromium, Clock::duration hungAfter, std::function<void()> onHung,
                             Clock::duration askAfter)
    : page_(std::move(page)), askChromium_(std::move(askChromium)), hungAfter_(hungAfter), askAfter_(askAfter), onHung_(std::move(onHung)) {}

RendererWatch::Debt RendererWatch::owe() {
    if(owed_++ == 0) {
        owedSince_ = Clock::now();
        checkLater_(askAfter_);
    }
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    return Debt(nullptr, [weak](void*) {
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            self->paid_();
        }
    });
}

void RendererWatch::paid_() {
    --owed_;
}

void RendererWatch::setWatching(bool watching) {
    if(watching == watching_) {
        return;
    }
    watching_ = watching;
    // A question asked before does not count for the new renderer.
    asking_ = 0;
    owedSince_ = Clock::now();
    checkLater_(askAfter_);
}

void RendererWatch::checkLater_(Clock::duration delay) {
    if(checkPosted_) {
        return;
    }
    checkPosted_ = true;
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    CefPostDelayedTask(TID_UI, [weak]() {
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            self->checkPosted_ = false;
            self->check_();
        }
    }, millisecondsOf(delay));
}

void RendererWatch::check_() {
    if(owed_ == 0 || !watching_ || !onHung_ || asking_ != 0 || !page_.isOpen()) {
        return;
    }
    Clock::duration owedFor = Clock::now() - owedSince_;
    if(owedFor < askAfter_) {
        checkLater_(askAfter_ - owedFor);
        return;
    }
    ask_();
}

void RendererWatch::ask_() {
    int question = asking_ = ++lastQuestion_;
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    page_.send("Runtime.evaluate", {{"expression", "0"}, {"silent", true}}, [weak, question](const Json&, const std::string&) {
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            self->onAnswer_(question);
        }
    });
    CefPostDelayedTask(TID_UI, [weak, question]() {
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            self->onLate_(question);
        }
    }, millisecondsOf(hungAfter_));
}

// Any answer, an error too, comes from a renderer that runs, or from none.
void RendererWatch::onAnswer_(int question) {
    if(question != asking_) {
        return;
    }
    asking_ = 0;
    owedSince_ = Clock::now();
    checkLater_(askAfter_);
}

void RendererWatch::onLate_(int question) {
    if(question == asking_ && watching_) {
        confirmHung_(question, 2);
    }
}

void RendererWatch::confirmHung_(int question, int answersLeft) {
    if(question != asking_ || !watching_ || !onHung_) {
        return;
    }
    if(answersLeft == 0) {
        std::exchange(onHung_, nullptr)();
        return;
    }
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    askChromium_([weak, question, answersLeft](const Json&, const std::string& error) {
        std::shared_ptr<RendererWatch> self = weak.lock();
        if(self && error.empty()) {
            self->confirmHung_(question, answersLeft - 1);
        }
    });
}

}
