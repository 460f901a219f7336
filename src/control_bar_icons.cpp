/*
 * Builds the bar's icons from pictures written as text, one character for each pixel, and palettes
 * that give each character its colour. A toolbar map of 19 by 19 characters is combined with a
 * coloured and a grey palette into an IconPair, so both versions have the same shape; the security
 * icons, 13 by 13, have one palette and become plain images. The palettes and maps must stay above
 * the icons, because objects in one source file are initialised in the order of their definitions.
 * Code that runs during the static initialisation of other source files must not use the icons, as
 * they may not exist yet.
 */
#include "control_bar_icons.hpp"

namespace {

using Palette = IconPalette;

// Characters have a meaning within their own palette only: 'D' is a dark cyan here, a green in
// goColoured and a brown in bookmarksColoured. The background character, 'G' or '.', is 192 grey
// in the toolbar palettes, the colour of the bar's face, so an icon shows no square around it.
const Palette arrowColoured = {
    {'G', {192, 192, 192}}, {'B', {0, 0, 0}}, {'b', {32, 32, 32}}, {'c', {64, 64, 64}}, {'U', {117, 250, 250}},
    {'u', {109, 236, 236}}, {'v', {104, 229, 229}}, {'M', {100, 221, 221}}, {'d', {89, 200, 200}}, {'D', {79, 179, 179}},
    {'h', {94, 211, 211}},
};
// A grey palette must have an entry for each character its map uses, just as the coloured one
// must, since one map is read with both. The order of brightness is kept: U, u, v, M, h, d, D fall
// from 247 to 174 here and from 250 to 179 in the green and blue of the coloured version.
const Palette arrowGrey = {
    {'G', {192, 192, 192}}, {'B', {0, 0, 0}}, {'b', {32, 32, 32}}, {'c', {64, 64, 64}}, {'U', {247, 247, 247}},
    {'u', {232, 232, 232}}, {'v', {220, 220, 220}}, {'M', {211, 211, 211}}, {'d', {192, 192, 192}}, {'D', {174, 174, 174}},
    {'h', {202, 202, 202}},
};
// 'X', '#', '&', '/' and '-' are steps of the dark outline, from darkest to lightest, which smooth
// the curve; '<', 'm', '|' and '>' shade the body from light to dark.
const Palette refreshColoured = {
    {'.', {192, 192, 192}}, {'X', {12, 14, 14}}, {'#', {24, 29, 29}}, {'&', {36, 43, 43}}, {'/', {48, 58, 58}},
    {'-', {54, 68, 68}}, {'<', {114, 243, 243}}, {'m', {107, 232, 232}}, {'|', {100, 221, 221}}, {'>', {85, 190, 190}},
};
const Palette refreshGrey = {
    {'.', {192, 192, 192}}, {'X', {14, 14, 14}}, {'#', {27, 27, 27}}, {'&', {41, 41, 41}}, {'/', {54, 54, 54}},
    {'-', {63, 63, 63}}, {'<', {238, 238, 238}}, {'m', {224, 224, 224}}, {'|', {211, 211, 211}}, {'>', {183, 183, 183}},
};
// '/' and ')' have the same colour here but differ in homeGrey, 72 against 64, so they cannot be
// merged into one character.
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
// 'U' is pure white here, the same as 'W', while in the coloured palette it is a light green.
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
// 'r' and then 'A' to 'J' form a gradient, red falling from 255 to 226 in steps of about 3; '5' to
// '8' are the lighter tones of the left edge. A new shade has to fit between its neighbours in
// both palettes, or a band shows.
const Palette bookmarkOnColoured = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'5', {255, 131, 131}}, {'6', {255, 134, 134}}, {'7', {255, 137, 137}},
    {'8', {255, 140, 140}}, {'r', {255, 128, 128}}, {'A', {253, 127, 127}}, {'B', {250, 125, 125}}, {'C', {247, 124, 124}},
    {'D', {244, 122, 122}}, {'E', {241, 121, 121}}, {'F', {238, 119, 119}}, {'G', {235, 118, 118}}, {'H', {232, 116, 116}},
    {'I', {229, 115, 115}}, {'J', {226, 113, 113}}, {'d', {216, 104, 104}}, {'2', {228, 112, 112}}, {'w', {255, 134, 134}},
    {'v', {255, 148, 148}}, {'g', {96, 48, 48}}, {'m', {48, 32, 32}}, {'x', {96, 64, 64}}, {'p', {48, 32, 32}},
};
// The same gradient in grey: 'r' is 224 and each letter from 'A' to 'J' is 3 darker, ending at
// 194, while '5' to '8' climb from 227 to 236.
const Palette bookmarkOnGrey = {
    {'.', {192, 192, 192}}, {'*', {0, 0, 0}}, {'5', {227, 227, 227}}, {'6', {230, 230, 230}}, {'7', {233, 233, 233}},
    {'8', {236, 236, 236}}, {'r', {224, 224, 224}}, {'A', {221, 221, 221}}, {'B', {218, 218, 218}}, {'C', {215, 215, 215}},
    {'D', {212, 212, 212}}, {'E', {209, 209, 209}}, {'F', {206, 206, 206}}, {'G', {203, 203, 203}}, {'H', {200, 200, 200}},
    {'I', {197, 197, 197}}, {'J', {194, 194, 194}}, {'d', {192, 192, 192}}, {'2', {200, 200, 200}}, {'w', {230, 230, 230}},
    {'v', {240, 240, 240}}, {'g', {64, 64, 64}}, {'m', {40, 40, 40}}, {'x', {80, 80, 80}}, {'p', {40, 40, 40}},
};
// 'r' has the colour it has in both bookmark toggle palettes, so the ribbon looks alike on the
// three icons.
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
// The digits and 'P', 'Q', 'R' make one scale, the letters lying halfway between the digits: the
// red part of 1, P, 2, Q, 3, R, 4 is 68, 82, 96, 110, 124, 138, 152.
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
// '#' equals the background here, so the board's face blends into the bar and just its outline,
// 'e' and 'E', keeps the shape visible.
const Palette clipboardGrey = {
    {'.', {192, 192, 192}}, {'W', {255, 255, 255}}, {'w', {240, 240, 240}}, {'B', {0, 0, 0}}, {'e', {64, 64, 64}},
    {'E', {16, 16, 16}}, {'p', {96, 96, 96}}, {'q', {96, 96, 96}}, {'P', {32, 32, 32}}, {'Y', {224, 224, 224}},
    {'y', {240, 240, 240}}, {'z', {255, 255, 255}}, {'#', {192, 192, 192}},
};
// 'B', 'E', 'G' and 'W' have the same values in the three security palettes, so the lock looks the
// same in each state. The background is white and not 192 grey, because these icons are drawn on
// the white address box.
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

// The rows must all have the same length, and the free border of background characters is part of
// the picture: it sets where the arrow sits within the 19 by 19 square.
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
// Not a mirrored backMap: the upper and left edges are 'c' and the lower edge is 'b' here, while
// the back arrow has its 'b' edge at the right end. Flipping one map to get the other would move
// the light to the wrong side.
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
// Its shaft is six rows high, against five in forwardMap, and the head's point spans two rows, so
// the shape stays even about the line between rows 9 and 10.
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
// A flat fill with a plain outline, in contrast to the shaded bookmarkOnMap. The control bar swaps
// the two in one button, so both keep the same size.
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
// The gradient runs down the rows, and the column beside the right outline is several steps ahead
// of its row: the row of 'A' ends in 'F' and the next, of 'B', in 'G'. This darker edge gives the
// ribbon its thickness.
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
// Each barrel is shaded from left to right: '4321' gives red values of 152, 124, 96 and 68. The
// rows with 'RQP' use the halfway tones 138, 110 and 82.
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
// The page is 'W', white in both palettes, and its lower right corner is cut back row by row with
// 'q' and 'w' to look folded.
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
// The triangle covers the right part of the lock. Its mark reuses the lock's black 'B' in column
// 8: a stroke in rows 4 to 8, a yellow row, then the dot in row 10.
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
// From row 1 to row 10 the red stroke is three pixels wide and moves one column left with each
// row. The 'W', 'g' and 'b' pixels to its right lighten the lock there, so the stroke stands out.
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

}

// Both arrows share one pair of palettes, so a colour change there alters the back and forward
// icons together.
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

// Single images and not pairs, since the bar paints them itself and they are no buttons.
// securityIcon returns references to these three objects, which stay valid until the program's
// static objects are destroyed.
const ImageSlice secureIcon = ImageSlice::createImageFromStrings(secureMap, secureColours);
const ImageSlice warningIcon = ImageSlice::createImageFromStrings(warningMap, warningColours);
const ImageSlice insecureIcon = ImageSlice::createImageFromStrings(insecureMap, insecureColours);
