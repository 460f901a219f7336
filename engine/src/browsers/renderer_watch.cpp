#include "browsers/renderer_watch.hpp"

#include <algorithm>
#include <utility>

#include "cef_task.hpp"

namespace engine {

namespace {

int64_t millisecondsOf(RendererWatch::Clock::duration time) {
    return std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(time).count());
}

// Leaves the page as it was (no event, no selection changed: measured) and
// is answered once the renderer's main thread has taken it. Just outside
// the view, where no frame of another site (its own renderer) can be: such
// a frame covering the view's corner answered for its page at (0, 0).
const char* const QuestionMethod = "Input.dispatchDragEvent";
const Json QuestionOfTheRenderer = {{"type", "dragCancel"}, {"x", -1}, {"y", -1}, {"data", {{"items", Json::array()}, {"dragOperationsMask", 1}}}};

}

RendererWatch::RendererWatch(PageChannel page, AskChromium askChromium, Clock::duration hungAfter, std::function<void()> onHung,
                             Clock::duration askAfter)
    : page_(std::move(page)), askChromium_(std::move(askChromium)), hungAfter_(hungAfter), askAfter_(askAfter), onHung_(std::move(onHung)) {}

RendererWatch::Debt RendererWatch::owe() {
    if(owed_++ == 0) {
        owingSince_ = Clock::now();
        checkAt_(owingSince_);
    }
    return paidBy_(&RendererWatch::paid_, nullptr);
}

RendererWatch::Debt RendererWatch::oweInput() {
    if(inputsOwed_++ == 0) {
        inputOwedSince_ = Clock::now();
        checkAt_(inputOwedSince_ + hungAfter_);
    }
    return paidBy_(&RendererWatch::inputPaid_, owe());
}

// A token of its own, so that each debt is told apart from the others and
// from none; the last copy dropped pays it, and then what it holds.
RendererWatch::Debt RendererWatch::paidBy_(void (RendererWatch::*pay)(), Debt holds) {
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    return Debt(new char(0), [weak, pay, holds = std::move(holds)](char* token) mutable {
        delete token;
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            (self.get()->*pay)();
        }
        holds.reset();
    });
}

void RendererWatch::paid_() {
    --owed_;
}

// Input is acknowledged in order: the next one was sent later.
void RendererWatch::inputPaid_() {
    if(--inputsOwed_ > 0) {
        inputOwedSince_ = Clock::now();
        checkAt_(inputOwedSince_ + hungAfter_);
    }
}

void RendererWatch::setWatching(bool watching) {
    if(watching == watching_) {
        return;
    }
    watching_ = watching;
    // A question asked before does not count for the new renderer.
    dropQuestion_();
    lastAnswer_ = inputOwedSince_ = Clock::now();
    checkAt_(lastAnswer_);
}

void RendererWatch::newDocument() {
    dropQuestion_();
    answered_();
}

void RendererWatch::setButtonsHeld(bool held) {
    buttonsHeld_ = held;
    if(!held) {
        checkAt_(Clock::now());
    }
}

void RendererWatch::dropQuestion_() {
    if(std::exchange(asking_, 0) != 0) {
        page_.forget(QuestionMethod);
    }
}

void RendererWatch::answered_() {
    lastAnswer_ = Clock::now();
    checkAt_(lastAnswer_ + askAfter_);
    if(onAnswer_) {
        onAnswer_();
    }
}

// A later check than the one posted is left to that one, which posts again.
void RendererWatch::checkAt_(Clock::time_point when) {
    if(when >= checkPostedFor_) {
        return;
    }
    checkPostedFor_ = when;
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    CefPostDelayedTask(TID_UI, [weak]() {
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            if(self->checkPostedFor_ <= Clock::now()) {
                self->checkPostedFor_ = Clock::time_point::max();
            }
            self->check_();
        }
    }, millisecondsOf(when - Clock::now()));
}

void RendererWatch::check_() {
    if(!watching_ || !onHung_ || !page_.isOpen() || confirming_) {
        return;
    }
    Clock::time_point now = Clock::now();
    if(questionUnanswered_(now) || inputUnacknowledged_(now)) {
        confirming_ = true;
        confirmHung_(2);
        return;
    }
    if(owed_ > 0 && asking_ == 0 && !buttonsHeld_) {
        if(now >= lastAnswer_ + askAfter_) {
            ask_();
        } else {
            checkAt_(lastAnswer_ + askAfter_);
        }
    }
    if(owed_ > 0 && asking_ != 0) {
        checkAt_(silentSince_() + hungAfter_);
    }
    if(inputsOwed_ > 0) {
        checkAt_(inputOwedSince_ + hungAfter_);
    }
}

RendererWatch::Clock::time_point RendererWatch::silentSince_() const {
    return std::max(askedAt_, owingSince_);
}

bool RendererWatch::questionUnanswered_(Clock::time_point now) const {
    return owed_ > 0 && asking_ != 0 && now >= silentSince_() + hungAfter_;
}

bool RendererWatch::inputUnacknowledged_(Clock::time_point now) const {
    return inputsOwed_ > 0 && now >= inputOwedSince_ + hungAfter_;
}

void RendererWatch::ask_() {
    int question = asking_ = ++lastQuestion_;
    askedAt_ = Clock::now();
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    page_.send(QuestionMethod, QuestionOfTheRenderer, [weak, question](const Json&, const std::string&) {
        if(std::shared_ptr<RendererWatch> self = weak.lock()) {
            self->onReply_(question);
        }
    });
}

// Any answer, an error too, comes from a renderer that runs, or from none.
void RendererWatch::onReply_(int question) {
    if(question != asking_) {
        return;
    }
    asking_ = 0;
    answered_();
}

void RendererWatch::confirmHung_(int answersLeft) {
    Clock::time_point now = Clock::now();
    bool silent = watching_ && onHung_ && (questionUnanswered_(now) || inputUnacknowledged_(now));
    if(!silent || answersLeft == 0) {
        confirming_ = false;
        if(silent) {
            std::exchange(onHung_, nullptr)();
        } else {
            check_();
        }
        return;
    }
    std::weak_ptr<RendererWatch> weak = weak_from_this();
    askChromium_([weak, answersLeft](const Json&, const std::string& error) {
        std::shared_ptr<RendererWatch> self = weak.lock();
        if(!self) {
            return;
        }
        if(error.empty()) {
            self->confirmHung_(answersLeft - 1);
            return;
        }
        self->confirming_ = false;
        self->checkAt_(Clock::now() + self->askAfter_);
    });
}

}
