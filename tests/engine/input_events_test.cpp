// The host's mouse and key events as the protocol's input parameters, without
// Chromium: modifiers, the buttons held before and after a click, the button
// a move drags with, wheel directions, key types and text, and which keys are
// clipboard commands.

#include <gtest/gtest.h>

#include "page/input_events.hpp"

namespace enginetest {
namespace {

using engine::Json;

// Table-driven checks of the functions that turn the host's mouse and key events into protocol
// parameters, run without a browser or a message loop. Each test walks an array of named cases,
// calls one engine function per row and compares the result with the expected value. Where that
// value is Json the whole object is compared, so a missing or an extra member fails as surely as a
// wrong one. The checks are EXPECTs that print the row's name, so one failing row does not hide
// the rest. The two key tests build their events with keyEvent, and the tests share no state, so
// their order is free.
TEST(InputEvents, EventFlagsBecomeTheProtocolsModifiers) {
    const struct {
        const char* name;
        uint32_t flags;
        // The protocol's own bits, which differ from the host's flags: alt 1, control 2, command
        // 4, shift 8. They add up, so all four give 1 + 2 + 4 + 8 = 15. Mouse button and caps lock
        // flags must be masked out: shift with the right button held stays 8.
        int modifiers;
    } cases[] = {
        {"none", 0, 0},
        {"alt", EVENTFLAG_ALT_DOWN, 1},
        {"control", EVENTFLAG_CONTROL_DOWN, 2},
        {"command", EVENTFLAG_COMMAND_DOWN, 4},
        {"shift", EVENTFLAG_SHIFT_DOWN, 8},
        {"all four", EVENTFLAG_ALT_DOWN | EVENTFLAG_CONTROL_DOWN | EVENTFLAG_COMMAND_DOWN | EVENTFLAG_SHIFT_DOWN, 15},
        {"buttons and locks are no modifiers", EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON | EVENTFLAG_CAPS_LOCK_ON, 0},
        {"shift with a held button", EVENTFLAG_SHIFT_DOWN | EVENTFLAG_RIGHT_MOUSE_BUTTON, 8},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(engine::protocolModifiers(c.flags), c.modifiers) << c.name;
    }
}

// A press adds its button's bit to those already held and a release takes it away; left counts 1,
// right 2 and middle 4. The button named is the one that changed, whatever else is held.
TEST(InputEvents, AClickNamesItsButtonAndTheButtonsHeldAfterIt) {
    const struct {
        const char* name;
        // The state before the click, not after it. A right press with left held gives 1 | 2 = 3;
        // a left release with left and middle held starts at 1 | 4 = 5 and ends at 4.
        uint32_t flags;
        MouseButtonType type;
        bool mouseUp;
        // Values below one are raised to one, on a press (0) as on a release (-3); 2 passes
        // through unchanged, which is what makes a double click.
        int clickCount;
        Json expected;
    } cases[] = {
        {"left press", 0, MBT_LEFT, false, 1, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}}},
        {"left release", EVENTFLAG_LEFT_MOUSE_BUTTON, MBT_LEFT, true, 1, {{"button", "left"}, {"buttons", 0}, {"clickCount", 1}}},
        {"right press", 0, MBT_RIGHT, false, 1, {{"button", "right"}, {"buttons", 2}, {"clickCount", 1}}},
        {"middle press", 0, MBT_MIDDLE, false, 1, {{"button", "middle"}, {"buttons", 4}, {"clickCount", 1}}},
        {"right press while left is held", EVENTFLAG_LEFT_MOUSE_BUTTON, MBT_RIGHT, false, 1,
         {{"button", "right"}, {"buttons", 3}, {"clickCount", 1}}},
        {"left release while middle is held", EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON, MBT_LEFT, true, 1,
         {{"button", "left"}, {"buttons", 4}, {"clickCount", 1}}},
        {"double click", 0, MBT_LEFT, false, 2, {{"button", "left"}, {"buttons", 1}, {"clickCount", 2}}},
        {"no click count counts one", 0, MBT_LEFT, false, 0, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}}},
        {"negative click count counts one", 0, MBT_LEFT, true, -3, {{"button", "left"}, {"buttons", 0}, {"clickCount", 1}}},
    };
    for(const auto& c : cases) {
        // The position 10, 20 appears in no expected object: the result holds the button, the held
        // buttons and the count, and nothing else.
        EXPECT_EQ(engine::mouseClickParams({10, 20, c.flags}, c.type, c.mouseUp, c.clickCount), c.expected) << c.name;
    }
}

// A move has no button of its own, so one is picked from those held: left before middle before
// right. Right and middle together give buttons 2 | 4 = 6 and the name "middle". The buttons
// member still lists all that are held, and modifier flags alone leave the name at "none".
TEST(InputEvents, AMoveCarriesTheHeldButtonItDragsWithLeftFirstThenMiddle) {
    const struct {
        const char* name;
        uint32_t flags;
        Json expected;
    } cases[] = {
        {"no button", 0, {{"button", "none"}, {"buttons", 0}}},
        {"left", EVENTFLAG_LEFT_MOUSE_BUTTON, {{"button", "left"}, {"buttons", 1}}},
        {"right", EVENTFLAG_RIGHT_MOUSE_BUTTON, {{"button", "right"}, {"buttons", 2}}},
        {"middle", EVENTFLAG_MIDDLE_MOUSE_BUTTON, {{"button", "middle"}, {"buttons", 4}}},
        {"right and middle", EVENTFLAG_RIGHT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON, {{"button", "middle"}, {"buttons", 6}}},
        {"all three", EVENTFLAG_LEFT_MOUSE_BUTTON | EVENTFLAG_RIGHT_MOUSE_BUTTON | EVENTFLAG_MIDDLE_MOUSE_BUTTON,
         {{"button", "left"}, {"buttons", 7}}},
        {"modifiers alone", EVENTFLAG_SHIFT_DOWN | EVENTFLAG_CONTROL_DOWN, {{"button", "none"}, {"buttons", 0}}},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(engine::mouseMoveParams({5, 5, c.flags}), c.expected) << c.name;
    }
}

// Both axes change sign, because the host counts a turn upwards as positive while the page's
// deltaY grows downwards: 120 becomes -120. The size is kept, and a zero axis is still reported as
// 0 rather than left out.
TEST(InputEvents, WheelDeltasAreTurnedRoundForTheProtocol) {
    const struct {
        const char* name;
        int deltaX;
        int deltaY;
        Json expected;
    } cases[] = {
        {"up", 0, 120, {{"deltaX", 0}, {"deltaY", -120}}},
        {"down", 0, -120, {{"deltaX", 0}, {"deltaY", 120}}},
        {"left", 40, 0, {{"deltaX", -40}, {"deltaY", 0}}},
        {"right and down", -40, -80, {{"deltaX", 40}, {"deltaY", 80}}},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(engine::mouseWheelParams(c.deltaX, c.deltaY), c.expected) << c.name;
    }
}

// Builds an event for the key tests. A character left at 0 means that the key types nothing, as
// for an arrow.
CefKeyEvent keyEvent(cef_key_event_type_t type, int keyCode, uint32_t modifiers, char16_t character = 0, char16_t unmodified = 0) {
    CefKeyEvent event;
    event.type = type;
    event.windows_key_code = keyCode;
    // Deliberately unlike any key code in the tables. The expected objects repeat the Windows code
    // as nativeVirtualKeyCode, so a conversion that passed this value on would fail each row.
    event.native_key_code = 9999;
    event.modifiers = modifiers;
    event.character = character;
    event.unmodified_character = unmodified;
    return event;
}

// Only the char type carries text and unmodifiedText, and it has both even when no character is
// set. For the other types the key name comes from the character when there is one ('A' with u'a'
// gives "a", with u'A' gives "A") and from the key code when there is none (0x25 gives
// "ArrowLeft").
TEST(InputEvents, KeysCarryTheirTypeNamesAndTypedText) {
    const struct {
        const char* name;
        CefKeyEvent event;
        Json expected;
    } cases[] = {
        {"raw key down of a letter", keyEvent(KEYEVENT_RAWKEYDOWN, 'A', 0, u'a'),
         {{"type", "rawKeyDown"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 65}, {"nativeVirtualKeyCode", 65},
          {"key", "a"}, {"code", "KeyA"}, {"isSystemKey", false}}},
        {"key down with shift", keyEvent(KEYEVENT_KEYDOWN, 'A', EVENTFLAG_SHIFT_DOWN, u'A'),
         {{"type", "keyDown"}, {"modifiers", 8}, {"windowsVirtualKeyCode", 65}, {"nativeVirtualKeyCode", 65},
          {"key", "A"}, {"code", "KeyA"}, {"isSystemKey", false}}},
        {"key up of an arrow", keyEvent(KEYEVENT_KEYUP, 0x25, 0),
         {{"type", "keyUp"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 0x25}, {"nativeVirtualKeyCode", 0x25},
          {"key", "ArrowLeft"}, {"code", "ArrowLeft"}, {"isSystemKey", false}}},
        {"typed character", keyEvent(KEYEVENT_CHAR, 'E', EVENTFLAG_SHIFT_DOWN, u'E', u'e'),
         {{"type", "char"}, {"modifiers", 8}, {"windowsVirtualKeyCode", 69}, {"nativeVirtualKeyCode", 69},
          {"key", "E"}, {"code", ""}, {"isSystemKey", false}, {"text", "E"}, {"unmodifiedText", "e"}}},
        {"typed character outside ASCII", keyEvent(KEYEVENT_CHAR, 0, 0, u'\u00e9', u'\u00e9'),
         {{"type", "char"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 0}, {"nativeVirtualKeyCode", 0},
          {"key", "\u00e9"}, {"code", ""}, {"isSystemKey", false}, {"text", "\u00e9"}, {"unmodifiedText", "\u00e9"}}},
        {"enter types a carriage return", keyEvent(KEYEVENT_CHAR, 0x0D, 0, 13, 13),
         {{"type", "char"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 13}, {"nativeVirtualKeyCode", 13},
          {"key", "\r"}, {"code", ""}, {"isSystemKey", false}, {"text", "\r"}, {"unmodifiedText", "\r"}}},
        {"character without text", keyEvent(KEYEVENT_CHAR, 0, 0),
         {{"type", "char"}, {"modifiers", 0}, {"windowsVirtualKeyCode", 0}, {"nativeVirtualKeyCode", 0},
          {"key", ""}, {"code", ""}, {"isSystemKey", false}, {"text", ""}, {"unmodifiedText", ""}}},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(engine::keyEventParams(c.event), c.expected) << c.name;
    }
    CefKeyEvent system = keyEvent(KEYEVENT_RAWKEYDOWN, 'F', EVENTFLAG_ALT_DOWN, u'f');
    // Set by hand, since keyEvent has no parameter for it and the table covers only events that
    // are not system keys.
    system.is_system_key = 1;
    // The fallback false is the opposite of what is expected, so a missing member fails too. The
    // modifiers check below works likewise: its fallback is 0 and Alt must give 1.
    EXPECT_EQ(engine::keyEventParams(system).value("isSystemKey", false), true) << "a system key";
    EXPECT_EQ(engine::keyEventParams(system).value("modifiers", 0), 1) << "a system key";
}

// The event must be a key going down, raw or not, with exactly the one modifier that the shortcut
// needs. Adding Shift or Alt to a control shortcut stops it from being a command, while held mouse
// buttons and caps lock are ignored. Because typed characters and key ups do not count, one
// keystroke sent as down, char and up gives a single command.
TEST(InputEvents, OnlyClipboardKeysGoingDownAreClipboardCommands) {
    const uint32_t ctrl = EVENTFLAG_CONTROL_DOWN;
    const uint32_t shift = EVENTFLAG_SHIFT_DOWN;
    // Insert and Delete swap roles with the modifier: Ctrl+Insert copies, Shift+Insert pastes, and
    // Delete counts only with Shift.
    const int insert = 0x2D;
    const int del = 0x2E;
    const struct {
        const char* name;
        CefKeyEvent event;
        const char* command;
    } cases[] = {
        {"Ctrl+C", keyEvent(KEYEVENT_RAWKEYDOWN, 'C', ctrl), "copy"},
        {"Ctrl+X is a copy too", keyEvent(KEYEVENT_RAWKEYDOWN, 'X', ctrl), "copy"},
        {"Ctrl+Insert", keyEvent(KEYEVENT_RAWKEYDOWN, insert, ctrl), "copy"},
        {"Shift+Delete", keyEvent(KEYEVENT_RAWKEYDOWN, del, shift), "copy"},
        {"Ctrl+V", keyEvent(KEYEVENT_RAWKEYDOWN, 'V', ctrl), "paste"},
        {"Shift+Insert", keyEvent(KEYEVENT_RAWKEYDOWN, insert, shift), "paste"},
        {"Ctrl+V as key down", keyEvent(KEYEVENT_KEYDOWN, 'V', ctrl), "paste"},
        {"Ctrl+V with a held button", keyEvent(KEYEVENT_RAWKEYDOWN, 'V', ctrl | EVENTFLAG_LEFT_MOUSE_BUTTON), "paste"},
        {"Ctrl+C with caps lock", keyEvent(KEYEVENT_RAWKEYDOWN, 'C', ctrl | EVENTFLAG_CAPS_LOCK_ON), "copy"},
        {"Ctrl+C going up", keyEvent(KEYEVENT_KEYUP, 'C', ctrl), ""},
        {"Ctrl+V typed", keyEvent(KEYEVENT_CHAR, 'V', ctrl), ""},
        {"C alone", keyEvent(KEYEVENT_RAWKEYDOWN, 'C', 0), ""},
        {"Ctrl+Shift+C", keyEvent(KEYEVENT_RAWKEYDOWN, 'C', ctrl | shift), ""},
        {"Ctrl+Alt+V", keyEvent(KEYEVENT_RAWKEYDOWN, 'V', ctrl | EVENTFLAG_ALT_DOWN), ""},
        {"Shift+C", keyEvent(KEYEVENT_RAWKEYDOWN, 'C', shift), ""},
        {"Ctrl+Delete", keyEvent(KEYEVENT_RAWKEYDOWN, del, ctrl), ""},
        {"Insert alone", keyEvent(KEYEVENT_RAWKEYDOWN, insert, 0), ""},
        {"Ctrl+A", keyEvent(KEYEVENT_RAWKEYDOWN, 'A', ctrl), ""},
    };
    for(const auto& c : cases) {
        EXPECT_EQ(engine::clipboardCommandOf(c.event), c.command) << c.name;
    }
}

}
}
