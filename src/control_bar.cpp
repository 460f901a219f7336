#include "control_bar.hpp"

#include <map>

#include "bookmarks.hpp"
#include "common.hpp"
#include "scheme.hpp"
#include "text.hpp"
#include "timeout.hpp"

namespace {

using Palette = IconPalette;

const Palette arrowColoured = {
    {'G', {192, 192, 192}}, {'B', {0, 0, 0}}, {'b', {32, 32, 32}}, {'c', {64, 64, 64}}, {'U', {117, 250, 250}},
    {'u', {109, 236, 236}}, {'v', {104, 229, 229}}, {'M', {100, 221, 221}}, {'d', {89, 200, 200}}, {'D', {79, 179, 179}},
    {'h', {94, 211, 211}},
};
const Palette arrowGrey = {
    {'G', {192, 192, 192}}, {'B', {0, 0, 0}}, {'b', {32, 32, 32}}, {'c', {64, 64, 64}}, {'U', {247, 247, 247}},
    {'u', {232, 232, 232}}, {'v', {220, 220, 220}}, {'M', {211, 211, 211}}, {'d', {192, 192, 192}}, {'D', {174, 174, 174}},
    {'h', {202, 202, 202}},
};
const Palette refreshColoured = {
    {'.', {192, 192, 192}}, {'X', {12, 14, 14}}, {'#', {24, 29, 29}}, {'&', {36, 43, 43}}, {'/', {48, 58, 58}},
    {'-', {54, 68, 68}}, {'<', {114, 243, 243}}, {'m', {107, 232, 232}}, {'|', {100, 221, 221}}, {'>', {85, 190, 190}},
};
const Palette refreshGrey = {
    {'.', {192, 192, 192}}, {'X', {14, 14, 14}}, {'#', {27, 27, 27}}, {'&', {41, 41, 41}}, {'/', {54, 54, 54}},
    {'-', {63, 63, 63}}, {'<', {238, 238, 238}}, {'m', {224, 224, 224}}, {'|', {211, 211, 211}}, {'>', {183, 183, 183}},
};
const Palette homeColoured = {
    {'.', {192, 192, 192}}, {'|', {60, 60, 34}}, {'-', {54, 54, 32}}, {'_', {48, 48, 28}}, {':', {236, 236, 160}},
    {'X', {160, 160, 100}}, {'d', {248, 176, 48}}, {'p', {122, 86, 18}}, {'P', {106, 74, 14}}, {'/', {72, 72, 72}},
    {'%', {156, 156, 156}}, {'&', {60, 60, 60}}, {')', {72, 72, 72}}, {'A', {92, 74, 56}}, {'b', {80, 64, 48}},
    {'B', {68, 54, 40}},
};
const Palette homeGrey = {
    {'.', {192, 192, 192}}, {'|', {44, 44, 44}}, {'-', {38, 38, 38}}, {'_', {32, 32, 32}}, {':', {226, 226, 226}},
    {'X', {144, 144, 144}}, {'d', {186, 186, 186}}, {'p', {84, 84, 84}}, {'P', {74, 74, 74}}, {'/', {72, 72, 72}},
    {'%', {156, 156, 156}}, {'&', {52, 52, 52}}, {')', {64, 64, 64}}, {'A', {78, 78, 78}}, {'b', {68, 68, 68}},
    {'B', {58, 58, 58}},
};
const Palette goColoured = {
    {'G', {192, 192, 192}}, {'B', {0, 0, 0}}, {'b', {32, 32, 32}}, {'c', {64, 64, 64}}, {'W', {255, 255, 255}},
    {'U', {120, 255, 120}}, {'u', {109, 236, 109}}, {'v', {102, 226, 102}}, {'M', {96, 216, 96}}, {'d', {82, 188, 82}},
    {'D', {68, 160, 68}},
};
const Palette goGrey = {
    {'G', {192, 192, 192}}, {'B', {0, 0, 0}}, {'b', {32, 32, 32}}, {'c', {64, 64, 64}}, {'W', {255, 255, 255}},
    {'U', {255, 255, 255}}, {'u', {232, 232, 232}}, {'v', {214, 214, 214}}, {'M', {200, 200, 200}}, {'d', {172, 172, 172}},
    {'D', {144, 144, 144}},
};
const Palette bookmarkOffColoured = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'r', {255, 128, 128}}, {'S', {80, 80, 80}}, {'P', {48, 48, 48}},
    {'D', {72, 48, 48}}, {'m', {36, 24, 24}}, {'x', {76, 64, 64}},
};
const Palette bookmarkOffGrey = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'r', {212, 212, 212}}, {'S', {96, 96, 96}}, {'P', {64, 64, 64}},
    {'D', {64, 64, 64}}, {'m', {32, 32, 32}}, {'x', {80, 80, 80}},
};
const Palette bookmarkOnColoured = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'5', {255, 131, 131}}, {'6', {255, 134, 134}}, {'7', {255, 137, 137}},
    {'8', {255, 140, 140}}, {'r', {255, 128, 128}}, {'A', {253, 127, 127}}, {'B', {250, 125, 125}}, {'C', {247, 124, 124}},
    {'D', {244, 122, 122}}, {'E', {241, 121, 121}}, {'F', {238, 119, 119}}, {'G', {235, 118, 118}}, {'H', {232, 116, 116}},
    {'I', {229, 115, 115}}, {'J', {226, 113, 113}}, {'d', {216, 104, 104}}, {'2', {228, 112, 112}}, {'w', {255, 134, 134}},
    {'v', {255, 148, 148}}, {'g', {96, 48, 48}}, {'m', {48, 32, 32}}, {'x', {96, 64, 64}}, {'p', {48, 32, 32}},
};
const Palette bookmarkOnGrey = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'5', {227, 227, 227}}, {'6', {230, 230, 230}}, {'7', {233, 233, 233}},
    {'8', {236, 236, 236}}, {'r', {224, 224, 224}}, {'A', {221, 221, 221}}, {'B', {218, 218, 218}}, {'C', {215, 215, 215}},
    {'D', {212, 212, 212}}, {'E', {209, 209, 209}}, {'F', {206, 206, 206}}, {'G', {203, 203, 203}}, {'H', {200, 200, 200}},
    {'I', {197, 197, 197}}, {'J', {194, 194, 194}}, {'d', {192, 192, 192}}, {'2', {200, 200, 200}}, {'w', {230, 230, 230}},
    {'v', {240, 240, 240}}, {'g', {64, 64, 64}}, {'m', {40, 40, 40}}, {'x', {80, 80, 80}}, {'p', {40, 40, 40}},
};
const Palette bookmarksColoured = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'-', {160, 96, 0}}, {'w', {255, 255, 255}}, {'r', {255, 128, 128}},
    {'D', {56, 30, 30}}, {'m', {23, 15, 15}}, {'k', {192, 128, 0}}, {'s', {66, 46, 0}}, {'q', {80, 48, 0}},
    {'K', {128, 64, 0}}, {'c', {112, 56, 0}}, {'g', {56, 28, 0}}, {'h', {88, 46, 0}}, {'H', {44, 22, 0}},
};
const Palette bookmarksGrey = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'-', {128, 128, 128}}, {'w', {255, 255, 255}}, {'r', {224, 224, 224}},
    {'D', {48, 48, 48}}, {'m', {24, 24, 24}}, {'k', {160, 160, 160}}, {'s', {58, 58, 58}}, {'q', {60, 60, 60}},
    {'K', {96, 96, 96}}, {'c', {80, 80, 80}}, {'g', {48, 48, 48}}, {'h', {56, 56, 56}}, {'H', {40, 40, 40}},
};
const Palette findColoured = {
    {'.', {192, 192, 192}}, {'A', {0, 0, 96}}, {'M', {0, 0, 64}}, {'B', {0, 0, 0}}, {'1', {68, 68, 164}},
    {'P', {82, 82, 170}}, {'2', {96, 96, 176}}, {'Q', {110, 110, 182}}, {'3', {124, 124, 188}}, {'R', {138, 138, 194}},
    {'4', {152, 152, 200}}, {'X', {80, 80, 160}},
};
const Palette findGrey = {
    {'.', {192, 192, 192}}, {'A', {64, 64, 64}}, {'M', {48, 48, 48}}, {'B', {0, 0, 0}}, {'1', {108, 108, 108}},
    {'P', {122, 122, 122}}, {'2', {136, 136, 136}}, {'Q', {150, 150, 150}}, {'3', {164, 164, 164}}, {'R', {176, 176, 176}},
    {'4', {188, 188, 188}}, {'X', {116, 116, 116}},
};
const Palette clipboardColoured = {
    {'.', {192, 192, 192}}, {'W', {255, 255, 255}}, {'w', {240, 240, 240}}, {'B', {0, 0, 0}}, {'e', {96, 48, 24}},
    {'E', {64, 32, 16}}, {'p', {96, 64, 32}}, {'q', {80, 80, 80}}, {'P', {32, 32, 32}}, {'Y', {224, 224, 0}},
    {'y', {240, 240, 0}}, {'z', {255, 255, 0}}, {'#', {232, 156, 118}},
};
const Palette clipboardGrey = {
    {'.', {192, 192, 192}}, {'W', {255, 255, 255}}, {'w', {240, 240, 240}}, {'B', {0, 0, 0}}, {'e', {64, 64, 64}},
    {'E', {16, 16, 16}}, {'p', {96, 96, 96}}, {'q', {96, 96, 96}}, {'P', {32, 32, 32}}, {'Y', {224, 224, 224}},
    {'y', {240, 240, 240}}, {'z', {255, 255, 255}}, {'#', {192, 192, 192}},
};
const Palette secureColours = {
    {'B', {0, 0, 0}}, {'E', {128, 128, 128}}, {'G', {192, 192, 192}}, {'W', {255, 255, 255}},
};
const Palette warningColours = {
    {'B', {0, 0, 0}}, {'E', {128, 128, 128}}, {'G', {192, 192, 192}}, {'W', {255, 255, 255}}, {'Y', {255, 255, 0}},
    {'y', {32, 32, 0}}, {'j', {64, 64, 0}}, {'v', {128, 128, 0}},
};
const Palette insecureColours = {
    {'B', {0, 0, 0}}, {'b', {128, 128, 128}}, {'E', {128, 128, 128}}, {'G', {192, 192, 192}}, {'g', {224, 224, 224}},
    {'W', {255, 255, 255}}, {'R', {255, 0, 0}},
};

const std::vector<std::string> backMap = {
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGBGGGGGGGGGGG",
    "GGGGGGBBGGGGGGGGGGG",
    "GGGGGBUBGGGGGGGGGGG",
    "GGGGBUucccccccccccG",
    "GGGBUuvUUUUUUUUUubG",
    "GGBUvMMMMMMMMMMMdbG",
    "GGGBdhDDDDDDDDDDDbG",
    "GGGGBdDbbbbbbbbbbbG",
    "GGGGGBDBGGGGGGGGGGG",
    "GGGGGGBBGGGGGGGGGGG",
    "GGGGGGGBGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
};
const std::vector<std::string> forwardMap = {
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGBGGGGGG",
    "GGGGGGGGGGGGBBGGGGG",
    "GGGGGGGGGGGGBUBGGGG",
    "GGcccccccccccUuBGGG",
    "GGcUUUUUUUUUUUvvBGG",
    "GGcUvMMMMMMMMMMMdBG",
    "GGcMDDDDDDDDDMdDBGG",
    "GGcbbbbbbbbbbdDBGGG",
    "GGGGGGGGGGGGBDBGGGG",
    "GGGGGGGGGGGGBBGGGGG",
    "GGGGGGGGGGGGBGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
};
const std::vector<std::string> refreshMap = {
    "...................",
    "...................",
    "...................",
    "........////....&..",
    "......//<<<<&&.-X..",
    "...../<||>>|||-mX..",
    "..../<|>###&||||X..",
    "..../<>#....-|||X..",
    ".../<|#....-m|||X..",
    ".../<>#...&XXXXXX..",
    ".../<>#............",
    ".../<>#............",
    ".../<|#....../-&...",
    "....&||&..../<|#...",
    "....&|||////<|>#...",
    ".....&|||<<<|>#....",
    "......##>>>>##.....",
    "........####.......",
    "...................",
};
const std::vector<std::string> homeMap = {
    "...................",
    "...................",
    "........./.........",
    "......../%&.Ab.....",
    "......./%):&AB.....",
    "....../%):::&B.....",
    "...../%):::::&.....",
    "..../%):::::::&....",
    ".../%):::::::::&...",
    "../%)X:::::::::_&..",
    "...)|X:::PPPP::_.&.",
    "....|X:::Pddp::_...",
    "....|X:::Pddp::_...",
    "....|X:::Pddp::_...",
    "....|X:::Pddp::_...",
    "....|X:::Pddp::_...",
    ".....-:::Pddp::_...",
    ".....___________...",
    "...................",
};
const std::vector<std::string> goMap = {
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGBGGGGGG",
    "GGGGGGGGGGGGBBGGGGG",
    "GGGGGGGGGGGGBUBGGGG",
    "GGGccccccccccUuBGGG",
    "GGGcUUUUUUUUUUvvBGG",
    "GGGcUvMMMMMMMMMMdBG",
    "GGGcUMMMMMMMMMMddBG",
    "GGGcMDDDDDDDDMdDBGG",
    "GGGcbbbbbbbbbdDBGGG",
    "GGGGGGGGGGGGBDBGGGG",
    "GGGGGGGGGGGGBBGGGGG",
    "GGGGGGGGGGGGBGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
    "GGGGGGGGGGGGGGGGGGG",
};
const std::vector<std::string> bookmarkOffMap = {
    "...................",
    "...................",
    ".....xSSSSSSSSP....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrrrrrrr*....",
    ".....Drrr**rrr*....",
    ".....Drr*..mrr*....",
    ".....Dr*....mr*....",
    ".....D*......m*....",
    ".....D........*....",
    "...................",
    "...................",
};
const std::vector<std::string> bookmarkOnMap = {
    "...................",
    "...................",
    "......xxxxxxxg.....",
    ".....gwvvvvvvv*....",
    "....gdg8wwwwwwC*...",
    "....grg8rrrrrrD*...",
    "....grg8rrrrrrE*...",
    "....grg7AAAAAAF*...",
    "....grg6BBBBBBG*...",
    "....grg5CCCCCCH*...",
    "....g*grDDDDDDI*...",
    "......gAEEGEEEJ*...",
    "......gAEG**EEJ*...",
    "......gAG*..mEJ*...",
    "......gA*....mJ*...",
    "......g*......m*...",
    "......g........*...",
    "...................",
    "...................",
};
const std::vector<std::string> bookmarksMap = {
    "...................",
    "...................",
    "...ggggggggggggg...",
    "...ghwwwwwwwwwwH...",
    "...gchwwDDDDDDDwH..",
    "...gKqssDrrrrr*sH..",
    "...gKkkkDrrrrr*k*..",
    "...gKkkkDrrrrr*k*..",
    "...gKk--Drrrrr*k*..",
    "...gKkkkDrr*rr*k*..",
    "...gKkkkDr*kmr*k*..",
    "...gKk--D*---m*k*..",
    "...gKkkkDkkkkk*k*..",
    "...gKkkkkkkkkkkk*..",
    "...gKk---------k*..",
    "...gKkkkkkkkkkkk*..",
    "....Hkkkkkkkkkkk*..",
    "....*************..",
    "...................",
};
const std::vector<std::string> findMap = {
    "...................",
    "...................",
    "...................",
    ".....AAA....AAA....",
    ".....A3B....A3B....",
    "....ABBBMMMMMBBB...",
    "....ARQPBXXBRQPB...",
    "....ARQPBXXBRQPB...",
    "...A3RQPBBBBRQP1B..",
    "..ABBBBBB..BBBBBBB.",
    "..A4321B....A4321B.",
    "..A4321B....A4321B.",
    "..A4321B....A4321B.",
    "..A4321B....A4321B.",
    "..A4321B....A4321B.",
    "..ARQP1B....ARQP1B.",
    "..ABBBBB....ABBBBB.",
    "...................",
    "...................",
};
const std::vector<std::string> clipboardMap = {
    "...................",
    "...................",
    "...eeeeeeBBeeeeee..",
    "..e#####BzyB#####E.",
    "..e####BzyyYB####E.",
    "..e#pppBYYYYBppp#E.",
    "..e#pWWBBBBBBWWP#E.",
    "..e#pWWWWWWWWWWP#E.",
    "..e#pWWWWWWWWWWP#E.",
    "..e#pWWWWWWWWWWP#E.",
    "..e#pWWWWWWWWWWP#E.",
    "..e#pWWWWWWqqqqB#E.",
    "..e#pWWWWWWqwwB##E.",
    "..e#pWWWWWWqwB###E.",
    "..e#pWWWWWWqB####E.",
    "..e#pPPPPPPB#####E.",
    "..e##############E.",
    "...EEEEEEEEEEEEEE..",
    "...................",
};
const std::vector<std::string> secureMap = {
    "WWWWWBBWWWWWW",
    "WWWWBWWBWWWWW",
    "WWWBWWWWBWWWW",
    "WWWBWWWWBWWWW",
    "WWWBWWWWBWWWW",
    "WEEEEEEEEEBWW",
    "WEGGGGGGGGBWW",
    "WEGGGGGGGGBWW",
    "WEGGGGGGGGBWW",
    "WEGGGGGGGGBWW",
    "WEGGGGGGGGBWW",
    "WBBBBBBBBBBWW",
    "WWWWWWWWWWWWW",
};
const std::vector<std::string> warningMap = {
    "WWWWWBBWvWWWW",
    "WWWWBWWvYjWWW",
    "WWWBWWWvYjWWW",
    "WWWBWWvYYYjWW",
    "WWWBWWvYBYjWW",
    "WEEEEEvYBYjWW",
    "WEGGGvYYBYYjW",
    "WEGGGvYYBYYjW",
    "WEGGGvYYBYYjW",
    "WEGGvYYYYYYYj",
    "WEGGvYYYBYYYj",
    "WBBBvYYYYYYYj",
    "WWWWyyyyyyyyy",
};
const std::vector<std::string> insecureMap = {
    "WWWWWBBWWWRRW",
    "WWWWBWWBWRRRW",
    "WWWBWWWWRRRWW",
    "WWWBWWWRRRWWW",
    "WWWBWWRRRWWWW",
    "WEEEERRRWbBWW",
    "WEGGRRRWgGBWW",
    "WEGRRRWgGGBWW",
    "WERRRWgGGGBWW",
    "WRRRWgGGGGBWW",
    "RRRWgGGGGGBWW",
    "RRWbBBBBBBBWW",
    "WWWWWWWWWWWWW",
};

const int AnimationFrameMs = 30;
const int64_t AnimationPeriodMs = 5000;

// Rows of the buttons and the bar's face.
const int Top = 1;
const int Bottom = 23;
// The download button's width, and its height above the progress bars.
const int DownloadWidth = 88;
const int ProgressTop = 18;

// A one-pixel wide groove: dark grey in column s - 1, white in column s.
void drawSeparator(const ImageSlice& area, int s) {
    area.fill(s - 1, s, Top, Bottom, 128);
    area.fill(s, s + 1, Top, Bottom, 255);
}

void drawLabel(TextLayout& label, const ImageSlice& area, int start, int end) {
    label.render(area.subRect(start, end, Top, Bottom), 3, -4, 0);
}

}

const IconPair backIcon = makeIconPair(backMap, arrowColoured, arrowGrey);
const IconPair forwardIcon = makeIconPair(forwardMap, arrowColoured, arrowGrey);
const IconPair refreshIcon = makeIconPair(refreshMap, refreshColoured, refreshGrey);
const IconPair homeIcon = makeIconPair(homeMap, homeColoured, homeGrey);
const IconPair goIcon = makeIconPair(goMap, goColoured, goGrey);
const IconPair bookmarkOffIcon = makeIconPair(bookmarkOffMap, bookmarkOffColoured, bookmarkOffGrey);
const IconPair bookmarkOnIcon = makeIconPair(bookmarkOnMap, bookmarkOnColoured, bookmarkOnGrey);
const IconPair bookmarksIcon = makeIconPair(bookmarksMap, bookmarksColoured, bookmarksGrey);
const IconPair findIcon = makeIconPair(findMap, findColoured, findGrey);
const IconPair clipboardIcon = makeIconPair(clipboardMap, clipboardColoured, clipboardGrey);

const ImageSlice secureIcon = ImageSlice::createImageFromStrings(secureMap, secureColours);
const ImageSlice warningIcon = ImageSlice::createImageFromStrings(warningMap, warningColours);
const ImageSlice insecureIcon = ImageSlice::createImageFromStrings(insecureMap, insecureColours);

const ImageSlice& securityIcon(SecurityStatus status) {
    switch(status) {
    case SecurityStatus::Secure:
        return secureIcon;
    case SecurityStatus::Warning:
        return warningIcon;
    case SecurityStatus::Insecure:
        return insecureIcon;
    }
    REQUIRE(false);
    return insecureIcon;
}

ControlBar::ControlBar(CtorTag, std::weak_ptr<WidgetParent> parent, std::weak_ptr<ControlBarEventHandler> eventHandler,
                       bool showSoftNavigationButtons)
    : Widget(std::move(parent)),
      eventHandler_(std::move(eventHandler)),
      clipboardButtonEnabled_(false),
      showSoftNavigationButtons_(showSoftNavigationButtons),
      animationTimeout_(std::make_shared<Timeout>(AnimationFrameMs)),
      addressLabel_(std::make_shared<TextLayout>()),
      securityStatus_(SecurityStatus::Insecure),
      qualityLabel_(std::make_shared<TextLayout>()),
      findBarVisible_(false),
      findLabel_(std::make_shared<TextLayout>()),
      pendingDownloadCount_(0),
      loading_(false)
{
    addressLabel_->setText("Address");
    qualityLabel_->setText("Quality");
    findLabel_->setText("Find");
}

void ControlBar::afterConstruct_(std::shared_ptr<ControlBar> self) {
    REQUIRE(self.get() == this);
    self_ = self;
    addressField_ = std::make_shared<TextField>(CtorTag(), self, self);
    addressField_->setSubmitEmptyText(false);
    auto makeButton = [&](const IconPair& icon) { return std::make_shared<IconButton>(CtorTag(), icon, self, self); };
    backButton_ = makeButton(backIcon);
    forwardButton_ = makeButton(forwardIcon);
    refreshButton_ = makeButton(refreshIcon);
    homeButton_ = makeButton(homeIcon);
    goButton_ = makeButton(goIcon);
    bookmarkToggleButton_ = makeButton(bookmarkOffIcon);
    openBookmarksButton_ = makeButton(bookmarksIcon);
    findButton_ = makeButton(findIcon);
    clipboardButton_ = makeButton(clipboardIcon);
    downloadButton_ = std::make_shared<Button>(CtorTag(), self, self);
    downloadButton_->setText("Download");
    findBar_ = std::make_shared<FindBar>(CtorTag(), self, self);
    findBar_->afterConstruct_(findBar_);
}

void ControlBar::activateAddress() {
    addressField_->takeFocusAndSelectAll();
}

void ControlBar::openFindBar() {
    findBarVisible_ = true;
    findBar_->open();
    findBar_->focusSearchField();
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::findNext() {
    if(findBarVisible_) {
        findBar_->findNext();
    }
}

void ControlBar::setFindResult(bool found) {
    if(findBarVisible_) {
        findBar_->setFindResult(found);
    }
}

void ControlBar::setAddress(const std::string& url) {
    url_ = url;
    setBookmarkID_(getCachedBookmarkIDByURL(url));
    addressField_->setText(url);
}

void ControlBar::setPageTitle(const std::string& title) {
    pageTitle_ = title;
}

void ControlBar::setLoading(bool loading) {
    if(loading != loading_) {
        loading_ = loading;
        onWidgetViewDirty();
    }
}

void ControlBar::setSecurityStatus(SecurityStatus status) {
    if(status != securityStatus_) {
        securityStatus_ = status;
        onWidgetViewDirty();
    }
}

void ControlBar::setPendingDownloadCount(int count) {
    REQUIRE(count >= 0);
    if(count == pendingDownloadCount_) {
        return;
    }
    pendingDownloadCount_ = count;
    downloadButton_->setEnabled(count > 0);
    downloadButton_->setText(count > 0 ? "Download (" + std::to_string(count) + ")" : "Download");
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::setDownloadProgress(const std::vector<int>& progress) {
    if(progress == downloadProgress_) {
        return;
    }
    downloadProgress_ = progress;
    onWidgetViewDirty();
    onViewportUpdated();
}

void ControlBar::enableClipboardButton() {
    if(clipboardButtonEnabled_) {
        return;
    }
    clipboardButtonEnabled_ = true;
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::setQualitySelector(std::vector<std::string> labels, int choiceIdx) {
    REQUIRE(!qualitySelector_);
    std::shared_ptr<ControlBar> self = self_.lock();
    REQUIRE(self);
    qualitySelector_ = std::make_shared<QualitySelector>(CtorTag(), self, self, std::move(labels), (size_t)choiceIdx);
    qualitySelector_->afterConstruct_(qualitySelector_);
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::onTextFieldSubmitted(std::string text) {
    postTask(eventHandler_, &ControlBarEventHandler::onAddressSubmitted, std::move(text));
}

void ControlBar::onIconButtonPressed(std::weak_ptr<IconButton> button) {
    auto is = [&](const std::shared_ptr<IconButton>& candidate) { return button.lock() == candidate; };
    if(is(goButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onAddressSubmitted, addressField_->text());
    }
    if(is(bookmarkToggleButton_) && !url_.empty()) {
        toggleBookmark_();
    }
    if(is(openBookmarksButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onOpenBookmarksButtonPressed);
    }
    if(is(findButton_)) {
        openFindBar();
    }
    if(is(clipboardButton_) && clipboardButtonEnabled_) {
        postTask(eventHandler_, &ControlBarEventHandler::onClipboardButtonPressed);
    }
    if(is(backButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onNavigationButtonPressed, -1);
    }
    if(is(forwardButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onNavigationButtonPressed, 1);
    }
    if(is(refreshButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onNavigationButtonPressed, 0);
    }
    if(is(homeButton_)) {
        postTask(eventHandler_, &ControlBarEventHandler::onHomeButtonPressed);
    }
}

void ControlBar::onQualityChanged(int choiceIdx) {
    postTask(eventHandler_, &ControlBarEventHandler::onQualityChanged, choiceIdx);
}

void ControlBar::onButtonPressed() {
    postTask(eventHandler_, &ControlBarEventHandler::onPendingDownloadAccepted);
}

void ControlBar::onFindBarClose() {
    if(!findBarVisible_) {
        return;
    }
    findBarVisible_ = false;
    onViewportUpdated();
    onWidgetViewDirty();
}

void ControlBar::onFind(std::string text, bool forward, bool findNext) {
    if(findBarVisible_) {
        postTask(eventHandler_, &ControlBarEventHandler::onFind, std::move(text), forward, findNext);
    }
}

void ControlBar::onStopFind(bool clearSelection) {
    postTask(eventHandler_, &ControlBarEventHandler::onStopFind, clearSelection);
}

void ControlBar::toggleBookmark_() {
    std::shared_ptr<Bookmarks> bookmarks = loadBookmarks();
    if(!bookmarks) {
        return;
    }
    if(bookmarkID_) {
        bookmarks->removeBookmark(*bookmarkID_);
        if(bookmarks->save()) {
            setBookmarkID_(std::nullopt);
        }
        return;
    }
    if(url_ == BookmarksPageURL) {
        return;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    uint64_t id = bookmarks->putBookmark(Bookmark{url_, pageTitle_.empty() ? url_ : pageTitle_, (uint64_t)now.count()});
    if(bookmarks->save()) {
        setBookmarkID_(id);
    }
}

void ControlBar::setBookmarkID_(std::optional<uint64_t> bookmarkID) {
    bookmarkID_ = bookmarkID;
    bookmarkToggleButton_->setIcon(bookmarkID_ ? bookmarkOnIcon : bookmarkOffIcon);
}

bool ControlBar::downloadButtonVisible_() const {
    return pendingDownloadCount_ > 0 || !downloadProgress_.empty();
}

ControlBar::Layout ControlBar::computeLayout_() const {
    Layout layout;
    layout.width = viewport().width();
    layout.quality = (bool)qualitySelector_;
    layout.clipboard = clipboardButtonEnabled_;
    layout.download = downloadButtonVisible_();
    layout.find = findBarVisible_;
    layout.nav = showSoftNavigationButtons_;

    layout.addressLabelLeft = layout.nav ? 93 : 1;
    layout.leftOfFindRight = layout.find ? layout.width - 214 : layout.width - 1;
    layout.qualitySelectorRight = layout.leftOfFindRight;
    if(layout.download) {
        layout.qualitySelectorRight -= layout.quality ? DownloadWidth + 2 : DownloadWidth;
    }
    int qualityLeft = layout.quality ? layout.qualitySelectorRight - 94 : layout.qualitySelectorRight;
    layout.qualityGroupLeft = layout.quality || layout.download ? qualityLeft - 4 : qualityLeft;
    layout.clipboardButtonLeft = layout.clipboard ? layout.qualityGroupLeft - 22 : layout.qualityGroupLeft;
    layout.bookmarkToggleRight = layout.clipboardButtonLeft - 48;
    return layout;
}

void ControlBar::onViewportUpdated() {
    ImageSlice area = viewport();
    Layout l = computeLayout_();
    if(l.nav) {
        backButton_->setViewport(area.subRect(1, 23, Top, Bottom));
        forwardButton_->setViewport(area.subRect(23, 45, Top, Bottom));
        refreshButton_->setViewport(area.subRect(45, 67, Top, Bottom));
        homeButton_->setViewport(area.subRect(67, 89, Top, Bottom));
    }
    addressField_->setViewport(area.subRect(l.addressLabelLeft + 75, l.bookmarkToggleRight - 47, 3, 19));
    goButton_->setViewport(area.subRect(l.bookmarkToggleRight - 44, l.bookmarkToggleRight - 22, Top, Bottom));
    bookmarkToggleButton_->setViewport(area.subRect(l.bookmarkToggleRight - 22, l.bookmarkToggleRight, Top, Bottom));
    openBookmarksButton_->setViewport(area.subRect(l.clipboardButtonLeft - 44, l.clipboardButtonLeft - 22, Top, Bottom));
    findButton_->setViewport(area.subRect(l.clipboardButtonLeft - 22, l.clipboardButtonLeft, Top, Bottom));
    if(l.quality) {
        qualitySelector_->setViewport(area.subRect(l.qualitySelectorRight - 48, l.qualitySelectorRight, Top, Bottom));
    }
    if(l.clipboard) {
        clipboardButton_->setViewport(area.subRect(l.clipboardButtonLeft, l.qualityGroupLeft, Top, Bottom));
    }
    if(l.download) {
        int bottom = downloadProgress_.empty() ? Bottom : ProgressTop;
        downloadButton_->setViewport(area.subRect(l.leftOfFindRight - DownloadWidth, l.leftOfFindRight, Top, bottom));
    }
    if(l.find) {
        findBar_->setViewport(area.subRect(l.width - 181, l.width - 1, Top, Bottom));
    } else {
        findBar_->setViewport(area.subRect(0, 0, 0, 0));
    }
}

std::vector<std::shared_ptr<Widget>> ControlBar::children() {
    std::vector<std::shared_ptr<Widget>> ret = {addressField_, goButton_, bookmarkToggleButton_, openBookmarksButton_, findButton_};
    if(showSoftNavigationButtons_) {
        ret.insert(ret.end(), {backButton_, forwardButton_, refreshButton_, homeButton_});
    }
    if(qualitySelector_) {
        ret.push_back(qualitySelector_);
    }
    if(clipboardButtonEnabled_) {
        ret.push_back(clipboardButton_);
    }
    if(downloadButtonVisible_()) {
        ret.push_back(downloadButton_);
    }
    if(findBarVisible_) {
        ret.push_back(findBar_);
    }
    return ret;
}

void ControlBar::onRender() {
    animationTimeout_->clear(false);
    ImageSlice area = viewport();
    Layout l = computeLayout_();
    renderPanel_(area);
    drawLabel(*addressLabel_, area, l.addressLabelLeft, l.addressLabelLeft + 52);
    renderAddressBox_(area, l);
    renderSeparators_(area, l);
    if(l.quality) {
        drawLabel(*qualityLabel_, area, l.qualitySelectorRight - 94, l.qualitySelectorRight - 48);
    }
    if(l.find) {
        drawLabel(*findLabel_, area, l.width - 210, l.width - 181);
    }
    renderDownloadProgress_(area, l);
    renderLoadingAnimation_(area, l);
}

void ControlBar::renderPanel_(const ImageSlice& area) const {
    int w = area.width();
    area.fill(0, w - 1, 0, 1, 255);
    area.fill(0, 1, Top, Bottom, 255);
    area.fill(w - 1, w, 0, 24, 128);
    area.fill(0, w - 1, 23, 24, 128);
    area.fill(0, w, 24, 25, 255);
    area.fill(0, w, 25, 26, 128);
    area.fill(0, w, 26, 27, 0, 0, 0);
    area.fill(1, w - 1, Top, Bottom, 192);
}

void ControlBar::renderAddressBox_(const ImageSlice& area, const Layout& l) const {
    int b = l.addressLabelLeft + 52;
    int r = l.bookmarkToggleRight - 45;
    ImageSlice box = area.subRect(b, r, Top, Bottom);
    drawSunkenFrame(box, r - b, Bottom - Top);
    box.fill(2, r - b - 2, 2, Bottom - Top - 2, 255);
    area.blit(securityIcon(securityStatus_), l.addressLabelLeft + 58, 6);
}

void ControlBar::renderSeparators_(const ImageSlice& area, const Layout& l) const {
    if(l.nav) {
        drawSeparator(area, 91);
    }
    drawSeparator(area, l.bookmarkToggleRight + 2);
    if(l.quality || l.download) {
        drawSeparator(area, l.qualityGroupLeft + 2);
    }
    if(l.find) {
        drawSeparator(area, l.width - 212);
    }
}

void ControlBar::renderDownloadProgress_(const ImageSlice& area, const Layout& l) const {
    int n = (int)downloadProgress_.size();
    int s0 = l.leftOfFindRight - DownloadWidth;
    int start = s0;
    for(int i = 0; i < n; ++i) {
        int end = s0 + ((i + 1) * DownloadWidth + n - 1) / n;
        int gap = i + 1 < n ? 1 : 0;
        int barEnd = start + (end - start - gap) * downloadProgress_[i] / 100;
        area.fill(start, barEnd, ProgressTop, Bottom, 0, 0, 255);
        area.fill(barEnd, end, ProgressTop, Bottom, 192);
        start = end;
    }
}

std::chrono::steady_clock::time_point ControlBar::now_() const {
    return std::chrono::steady_clock::now();
}

void ControlBar::renderLoadingAnimation_(const ImageSlice& area, const Layout& l) {
    if(!loading_) {
        loadingAnimationStart_.reset();
        return;
    }
    auto now = now_();
    if(!loadingAnimationStart_) {
        loadingAnimationStart_ = now;
    }
    int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *loadingAnimationStart_).count();
    ImageSlice line = area.subRect(l.addressLabelLeft + 73, l.bookmarkToggleRight - 47, 20, 21);
    int64_t w = line.width();
    if(w > 0 && line.height() > 0) {
        int64_t pos = w * elapsed / AnimationPeriodMs;
        int64_t a = pos % w;
        int64_t b2 = (pos + w / 6) % w;
        if(a <= b2) {
            line.fill((int)a, (int)b2, 0, 1, 0, 0, 255);
        } else {
            line.fill(0, (int)b2, 0, 1, 0, 0, 255);
            line.fill((int)a, (int)w, 0, 1, 0, 0, 255);
        }
    }
    animationTimeout_->set([weakSelf = self_]() {
        if(std::shared_ptr<ControlBar> self = weakSelf.lock()) {
            self->onWidgetViewDirty();
        }
    });
}
