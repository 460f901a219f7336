/*
 * Checks clipboard round trips with multi-byte, empty and NUL-holding text.
 */
#include <gtest/gtest.h>

#include "clipboard.hpp"

namespace {

TEST(Clipboard, CopiedTextIsPastedBack) {
    copyTextToClipboard("caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(pasteFromClipboard(), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(pasteFromClipboard(), "caf\xC3\xA9 \xE2\x82\xAC") << "pasting leaves the text";
}

TEST(Clipboard, EmptyTextPastesAsEmpty) {
    copyTextToClipboard("x");
    copyTextToClipboard("");
    EXPECT_EQ(pasteFromClipboard(), "");
}

TEST(Clipboard, TextIsCutAtAnEmbeddedNul) {
    // The explicit length 5 keeps the NUL and "cd" in the argument; a plain literal would end at
    // "ab".
    copyTextToClipboard(std::string("ab\0cd", 5));
    EXPECT_EQ(pasteFromClipboard(), "ab");
}

}
