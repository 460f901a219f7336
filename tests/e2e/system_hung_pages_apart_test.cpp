// Pages of one Chromium process that stop responding one after another, a
// few seconds apart, each with its frame owed (it changes its colour and
// loops in the same task, so the change is never drawn): each is ended, and
// the animating window beside them is held no longer than about the hung
// time from the first hang until the last page's end. A page that has hung
// since before the one ahead of it was ended is not sent its frame ahead of
// the window beside, which would wait again for each page in turn.

#include "hung_pages.hpp"
#include "system_ended_pages.hpp"
#include "system_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace e2e {
namespace {

using ambertallow::test::RGBImage;
using Clock = std::chrono::steady_clock;

constexpr int PageHungSeconds = 10;
constexpr int HungWindows = 3;
// Each page is told to hang this long after the one before began to.
constexpr int HangsApartSeconds = 5;
// How much longer than the hung time the window beside may be held.
constexpr int HeldBeyondHungSeconds = 8;
// How long the hung windows may take to show their errors, after the last is told to hang.
constexpr int ErrorsShownSeconds = 120;

const Colour Blue = {0, 136, 255};

std::string goPath(int window) {
    return "/go/" + std::to_string(window);
}

std::string waitingPath(int window) {
    return "/waiting/" + std::to_string(window);
}

// Seconds from a start, for the failure message.
std::string listed(const char* what, const std::vector<std::optional<double>>& times) {
    std::ostringstream list;
    list.precision(1);
    list << std::fixed << what << ":";
    for(const auto& at : times) {
        if(at) {
            list << " " << *at;
        } else {
            list << " never";
        }
    }
    return list.str();
}

class HungPagesOneAfterAnother : public SystemTest {
protected:
    HungPagesOneAfterAnother() {
        site_.setPage("/", AnimatingPage);
        for(int window = 0; window < HungWindows; ++window) {
            site_.setPage(waitingPath(window), hungPageHtml(waitingScript(goPath(window))));
        }
        site_.setPage("/hanging", "");
    }

    size_t hangsBegun() const {
        std::vector<std::string> all = site_.requests();
        return (size_t)std::count(all.begin(), all.end(), "GET /hanging");
    }
};

TEST_F(HungPagesOneAfterAnother, AreEachEndedAndHoldTheWindowBesideNoLongerThanAboutTheHungTime) {
    ASSERT_NO_FATAL_FAILURE(startHost({"--ovra-opt-default-quality=80", "--ovra-opt-navigation-forwarding=no"},
                                      {{"WANDELCROFT_CHROMIUM_PROCESSES", "1"}, {"WANDELCROFT_PAGE_HUNG_SECONDS", std::to_string(PageHungSeconds)}}));
    WindowImages beside(port_);
    ASSERT_TRUE(waitFor([&]() { return drawsOn(beside); })) << "the window beside never drew; the host said:\n" << host_->output();

    std::vector<std::unique_ptr<WindowImages>> hung;
    int barHeight = -1;
    for(int window = 0; window < HungWindows; ++window) {
        hung.push_back(std::make_unique<WindowImages>(port_));
        hung.back()->navigate(site_.url(waitingPath(window)));
        ASSERT_TRUE(waitFor([&]() {
            RGBImage shot = decoded(hung.back()->file(true, ImageWidth, ImageHeight));
            barHeight = firstRowShowing(shot, 300, Blue);
            return barHeight > 0 && shows(shot, ProbeX, barHeight + ProbeY, Blue);
        })) << "window " << window << " never showed its page; the host said:\n" << host_->output();
    }

    // Seconds from the first page's go: when each page began to hang, when
    // its window showed the error, and when the host said it ended a page.
    std::vector<std::optional<double>> hungAt;
    std::vector<std::optional<double>> errorAt(HungWindows);
    std::vector<std::optional<double>> endingLines;
    std::chrono::milliseconds longestGap{0};
    {
        LongestGap gap(beside);
        const Clock::time_point start = Clock::now();
        auto since = [&]() { return std::chrono::duration<double>(Clock::now() - start).count(); };
        int told = 0;
        (void)waitFor([&]() {
            if(told < HungWindows && (int)hungAt.size() == told && (told == 0 || since() >= *hungAt.back() + HangsApartSeconds)) {
                site_.setPage(goPath(told++), "go");
            }
            // They hang in the order told: the n-th report is the n-th page's.
            while(hungAt.size() < hangsBegun()) {
                hungAt.push_back(since());
            }
            while(endingLines.size() < occurrences(host_->output(), EndingAPage)) {
                endingLines.push_back(since());
            }
            for(int window = 0; window < told; ++window) {
                if(!errorAt[window] && showsTheError(decoded(hung[window]->file(true, ImageWidth, ImageHeight)), barHeight)) {
                    errorAt[window] = since();
                }
            }
            return std::all_of(errorAt.begin(), errorAt.end(), [](const auto& at) { return at.has_value(); });
        }, HungWindows * HangsApartSeconds + ErrorsShownSeconds);
        longestGap = gap.stop();
    }

    std::string figures = listed("the pages began to hang at (s)", hungAt) + "; " + listed("their windows showed the error at", errorAt) + "; " +
                          listed("the host's ending lines at", endingLines) + "; the window beside's longest gap " +
                          std::to_string(longestGap.count()) + " ms";
    RecordProperty("Figures", figures);
    EXPECT_EQ(hungAt.size(), (size_t)HungWindows) << "not every page began to hang; " << figures << "; the host said:\n" << host_->output();
    EXPECT_TRUE(std::all_of(errorAt.begin(), errorAt.end(), [](const auto& at) { return at.has_value(); }))
        << "not every hung window showed the error; " << figures << "; the host said:\n" << host_->output();
    EXPECT_LE(longestGap, std::chrono::seconds(PageHungSeconds + HeldBeyondHungSeconds))
        << "the window beside was held too long; " << figures << "; the host said:\n" << host_->output();
    EXPECT_TRUE(waitFor([&]() { return drawsOn(beside); }, 60)) << "the window beside no longer draws; the host said:\n" << host_->output();
}

}
}
