// Keysym names and values, and the mapping between keysyms and Unicode.
//
// Latin-1 characters are their own keysyms; every other character is a
// Unicode keysym (0x1000000 + code point), named "U" plus at least four
// hex digits. The named table covers Latin-1, the usual function,
// modifier and keypad keys and the dead keys our layouts use. Where two
// names share a value, the first one listed is the canonical name.
#include "keysyms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <keyweave/keyweave.h>

namespace keyweave {
namespace {

// One table row: a name and its keysym value; the name points at a string literal, so views of it
// stay valid for the whole program.
struct NamedKeysym {
    const char *name;
    xkb_keysym_t value;
};

// Rows are not sorted by value and some values appear under two names, such as 0x27 for apostrophe
// and quoteright, 0xff55 for Prior and Page_Up, and 0xff7e for Mode_switch and ISO_Group_Shift;
// lookup by name accepts every name, while printing uses the earlier row.
constexpr NamedKeysym kNamedKeysyms[] = {
    {"NoSymbol", 0x000000}, {"VoidSymbol", 0xffffff},
    // Latin-1, printable ASCII.
    {"space", 0x20}, {"exclam", 0x21}, {"quotedbl", 0x22}, {"numbersign", 0x23},
    {"dollar", 0x24}, {"percent", 0x25}, {"ampersand", 0x26}, {"apostrophe", 0x27},
    {"quoteright", 0x27}, {"parenleft", 0x28}, {"parenright", 0x29}, {"asterisk", 0x2a},
    {"plus", 0x2b}, {"comma", 0x2c}, {"minus", 0x2d}, {"period", 0x2e}, {"slash", 0x2f},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34},
    {"5", 0x35}, {"6", 0x36}, {"7", 0x37}, {"8", 0x38}, {"9", 0x39},
    {"colon", 0x3a}, {"semicolon", 0x3b}, {"less", 0x3c}, {"equal", 0x3d},
    {"greater", 0x3e}, {"question", 0x3f}, {"at", 0x40},
    {"A", 0x41}, {"B", 0x42}, {"C", 0x43}, {"D", 0x44}, {"E", 0x45}, {"F", 0x46},
    {"G", 0x47}, {"H", 0x48}, {"I", 0x49}, {"J", 0x4a}, {"K", 0x4b}, {"L", 0x4c},
    {"M", 0x4d}, {"N", 0x4e}, {"O", 0x4f}, {"P", 0x50}, {"Q", 0x51}, {"R", 0x52},
    {"S", 0x53}, {"T", 0x54}, {"U", 0x55}, {"V", 0x56}, {"W", 0x57}, {"X", 0x58},
    {"Y", 0x59}, {"Z", 0x5a},
    {"bracketleft", 0x5b}, {"backslash", 0x5c}, {"bracketright", 0x5d},
    {"asciicircum", 0x5e}, {"underscore", 0x5f}, {"grave", 0x60}, {"quoteleft", 0x60},
    {"a", 0x61}, {"b", 0x62}, {"c", 0x63}, {"d", 0x64}, {"e", 0x65}, {"f", 0x66},
    {"g", 0x67}, {"h", 0x68}, {"i", 0x69}, {"j", 0x6a}, {"k", 0x6b}, {"l", 0x6c},
    {"m", 0x6d}, {"n", 0x6e}, {"o", 0x6f}, {"p", 0x70}, {"q", 0x71}, {"r", 0x72},
    {"s", 0x73}, {"t", 0x74}, {"u", 0x75}, {"v", 0x76}, {"w", 0x77}, {"x", 0x78},
    {"y", 0x79}, {"z", 0x7a},
    {"braceleft", 0x7b}, {"bar", 0x7c}, {"braceright", 0x7d}, {"asciitilde", 0x7e},
    // Latin-1, upper half.
    {"nobreakspace", 0xa0}, {"exclamdown", 0xa1}, {"cent", 0xa2}, {"sterling", 0xa3},
    {"currency", 0xa4}, {"yen", 0xa5}, {"brokenbar", 0xa6}, {"section", 0xa7},
    {"diaeresis", 0xa8}, {"copyright", 0xa9}, {"ordfeminine", 0xaa},
    {"guillemotleft", 0xab}, {"notsign", 0xac}, {"hyphen", 0xad}, {"registered", 0xae},
    {"macron", 0xaf}, {"degree", 0xb0}, {"plusminus", 0xb1}, {"twosuperior", 0xb2},
    {"threesuperior", 0xb3}, {"acute", 0xb4}, {"mu", 0xb5}, {"paragraph", 0xb6},
    {"periodcentered", 0xb7}, {"cedilla", 0xb8}, {"onesuperior", 0xb9},
    {"masculine", 0xba}, {"guillemotright", 0xbb}, {"onequarter", 0xbc},
    {"onehalf", 0xbd}, {"threequarters", 0xbe}, {"questiondown", 0xbf},
    {"Agrave", 0xc0}, {"Aacute", 0xc1}, {"Acircumflex", 0xc2}, {"Atilde", 0xc3},
    {"Adiaeresis", 0xc4}, {"Aring", 0xc5}, {"AE", 0xc6}, {"Ccedilla", 0xc7},
    {"Egrave", 0xc8}, {"Eacute", 0xc9}, {"Ecircumflex", 0xca}, {"Ediaeresis", 0xcb},
    {"Igrave", 0xcc}, {"Iacute", 0xcd}, {"Icircumflex", 0xce}, {"Idiaeresis", 0xcf},
    {"ETH", 0xd0}, {"Ntilde", 0xd1}, {"Ograve", 0xd2}, {"Oacute", 0xd3},
    {"Ocircumflex", 0xd4}, {"Otilde", 0xd5}, {"Odiaeresis", 0xd6}, {"multiply", 0xd7},
    {"Oslash", 0xd8}, {"Ugrave", 0xd9}, {"Uacute", 0xda}, {"Ucircumflex", 0xdb},
    {"Udiaeresis", 0xdc}, {"Yacute", 0xdd}, {"THORN", 0xde}, {"ssharp", 0xdf},
    {"agrave", 0xe0}, {"aacute", 0xe1}, {"acircumflex", 0xe2}, {"atilde", 0xe3},
    {"adiaeresis", 0xe4}, {"aring", 0xe5}, {"ae", 0xe6}, {"ccedilla", 0xe7},
    {"egrave", 0xe8}, {"eacute", 0xe9}, {"ecircumflex", 0xea}, {"ediaeresis", 0xeb},
    {"igrave", 0xec}, {"iacute", 0xed}, {"icircumflex", 0xee}, {"idiaeresis", 0xef},
    {"eth", 0xf0}, {"ntilde", 0xf1}, {"ograve", 0xf2}, {"oacute", 0xf3},
    {"ocircumflex", 0xf4}, {"otilde", 0xf5}, {"odiaeresis", 0xf6}, {"division", 0xf7},
    {"oslash", 0xf8}, {"ugrave", 0xf9}, {"uacute", 0xfa}, {"ucircumflex", 0xfb},
    {"udiaeresis", 0xfc}, {"yacute", 0xfd}, {"thorn", 0xfe}, {"ydiaeresis", 0xff},
    // A few Unicode characters better known by name.
    {"EuroSign", 0x10020ac}, {"oe", 0x1000153}, {"OE", 0x1000152},
    // Editing and control keys.
    {"BackSpace", 0xff08}, {"Tab", 0xff09}, {"Linefeed", 0xff0a}, {"Clear", 0xff0b},
    {"Return", 0xff0d}, {"Pause", 0xff13}, {"Scroll_Lock", 0xff14}, {"Sys_Req", 0xff15},
    {"Escape", 0xff1b}, {"Multi_key", 0xff20}, {"Home", 0xff50}, {"Left", 0xff51},
    {"Up", 0xff52}, {"Right", 0xff53}, {"Down", 0xff54}, {"Prior", 0xff55},
    {"Page_Up", 0xff55}, {"Next", 0xff56}, {"Page_Down", 0xff56}, {"End", 0xff57},
    {"Begin", 0xff58}, {"Select", 0xff60}, {"Print", 0xff61}, {"Execute", 0xff62},
    {"Insert", 0xff63}, {"Undo", 0xff65}, {"Redo", 0xff66}, {"Menu", 0xff67},
    {"Find", 0xff68}, {"Cancel", 0xff69}, {"Help", 0xff6a}, {"Break", 0xff6b},
    {"Mode_switch", 0xff7e}, {"Num_Lock", 0xff7f}, {"Delete", 0xffff},
    // Keypad.
    {"KP_Space", 0xff80}, {"KP_Tab", 0xff89}, {"KP_Enter", 0xff8d},
    {"KP_F1", 0xff91}, {"KP_F2", 0xff92}, {"KP_F3", 0xff93}, {"KP_F4", 0xff94},
    {"KP_Home", 0xff95}, {"KP_Left", 0xff96}, {"KP_Up", 0xff97}, {"KP_Right", 0xff98},
    {"KP_Down", 0xff99}, {"KP_Prior", 0xff9a}, {"KP_Next", 0xff9b}, {"KP_End", 0xff9c},
    {"KP_Begin", 0xff9d}, {"KP_Insert", 0xff9e}, {"KP_Delete", 0xff9f},
    {"KP_Multiply", 0xffaa}, {"KP_Add", 0xffab}, {"KP_Separator", 0xffac},
    {"KP_Subtract", 0xffad}, {"KP_Decimal", 0xffae}, {"KP_Divide", 0xffaf},
    {"KP_0", 0xffb0}, {"KP_1", 0xffb1}, {"KP_2", 0xffb2}, {"KP_3", 0xffb3},
    {"KP_4", 0xffb4}, {"KP_5", 0xffb5}, {"KP_6", 0xffb6}, {"KP_7", 0xffb7},
    {"KP_8", 0xffb8}, {"KP_9", 0xffb9}, {"KP_Equal", 0xffbd},
    // Function keys.
    {"F1", 0xffbe}, {"F2", 0xffbf}, {"F3", 0xffc0}, {"F4", 0xffc1}, {"F5", 0xffc2},
    {"F6", 0xffc3}, {"F7", 0xffc4}, {"F8", 0xffc5}, {"F9", 0xffc6}, {"F10", 0xffc7},
    {"F11", 0xffc8}, {"F12", 0xffc9}, {"F13", 0xffca}, {"F14", 0xffcb}, {"F15", 0xffcc},
    {"F16", 0xffcd}, {"F17", 0xffce}, {"F18", 0xffcf}, {"F19", 0xffd0}, {"F20", 0xffd1},
    {"F21", 0xffd2}, {"F22", 0xffd3}, {"F23", 0xffd4}, {"F24", 0xffd5},
    // Modifiers.
    {"Shift_L", 0xffe1}, {"Shift_R", 0xffe2}, {"Control_L", 0xffe3}, {"Control_R", 0xffe4},
    {"Caps_Lock", 0xffe5}, {"Shift_Lock", 0xffe6}, {"Meta_L", 0xffe7}, {"Meta_R", 0xffe8},
    {"Alt_L", 0xffe9}, {"Alt_R", 0xffea}, {"Super_L", 0xffeb}, {"Super_R", 0xffec},
    {"Hyper_L", 0xffed}, {"Hyper_R", 0xffee},
    {"ISO_Lock", 0xfe01}, {"ISO_Level2_Latch", 0xfe02}, {"ISO_Level3_Shift", 0xfe03},
    {"ISO_Level3_Latch", 0xfe04}, {"ISO_Level3_Lock", 0xfe05}, {"ISO_Group_Shift", 0xff7e},
    {"ISO_Group_Latch", 0xfe06}, {"ISO_Group_Lock", 0xfe07}, {"ISO_Next_Group", 0xfe08},
    {"ISO_Prev_Group", 0xfe0a}, {"ISO_First_Group", 0xfe0c}, {"ISO_Last_Group", 0xfe0e},
    {"ISO_Level5_Shift", 0xfe11}, {"ISO_Level5_Latch", 0xfe12}, {"ISO_Level5_Lock", 0xfe13},
    {"ISO_Left_Tab", 0xfe20},
    // Dead keys.
    {"dead_grave", 0xfe50}, {"dead_acute", 0xfe51}, {"dead_circumflex", 0xfe52},
    {"dead_tilde", 0xfe53}, {"dead_macron", 0xfe54}, {"dead_breve", 0xfe55},
    {"dead_abovedot", 0xfe56}, {"dead_diaeresis", 0xfe57}, {"dead_abovering", 0xfe58},
    {"dead_doubleacute", 0xfe59}, {"dead_caron", 0xfe5a}, {"dead_cedilla", 0xfe5b},
    {"dead_ogonek", 0xfe5c}, {"dead_belowdot", 0xfe60}, {"dead_hook", 0xfe61},
    {"dead_horn", 0xfe62}, {"dead_belowmacron", 0xfe68},
    // Multimedia keys of common keyboards.
    {"XF86AudioLowerVolume", 0x1008ff11}, {"XF86AudioMute", 0x1008ff12},
    {"XF86AudioRaiseVolume", 0x1008ff13}, {"XF86PowerOff", 0x1008ff2a},
};

constexpr uint32_t kUnicodeOffset = 0x1000000;

// Index sorted by value (stable, so the first listed name stays first).
const std::vector<const NamedKeysym *> &by_value()
{
    // Built once on first use from pointers into the table; the stable sort keeps rows with equal
    // values in table order, which find_by_value relies on.
    static const std::vector<const NamedKeysym *> index = [] {
        std::vector<const NamedKeysym *> v;
        for (const auto &entry : kNamedKeysyms)
            v.push_back(&entry);
        std::stable_sort(v.begin(), v.end(),
                         [](const NamedKeysym *a, const NamedKeysym *b) { return a->value < b->value; });
        return v;
    }();
    return index;
}

const NamedKeysym *find_by_value(xkb_keysym_t value)
{
    const auto &index = by_value();
    // lower_bound lands on the first row with the value, so 0xff55 returns Prior rather than
    // Page_Up; a value absent from the table gives null.
    auto it = std::lower_bound(index.begin(), index.end(), value,
                               [](const NamedKeysym *e, xkb_keysym_t v) { return e->value < v; });
    return it != index.end() && (*it)->value == value ? *it : nullptr;
}

bool parse_hex(std::string_view digits, uint64_t &out)
{
    // At most eight digits are taken, so the result never exceeds 0xffffffff and the 64-bit
    // accumulator cannot overflow; an empty string, a sign, a prefix or any non-hex character
    // fails.
    if (digits.empty() || digits.size() > 8)
        return false;
    uint64_t v = 0;
    for (char c : digits) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + static_cast<uint64_t>(d);
    }
    out = v;
    return true;
}

bool is_latin1_char(uint32_t cp)
{
    // Printable ASCII and the upper half of Latin-1, whose keysyms equal their code points; the
    // control ranges 0x00 to 0x1f and 0x7f to 0x9f are excluded.
    return (cp >= 0x20 && cp <= 0x7e) || (cp >= 0xa0 && cp <= 0xff);
}

const std::unordered_map<std::string_view, xkb_keysym_t> &by_name()
{
    // Keyed by views of the table's literals; emplace keeps the first row if a name were repeated.
    static const std::unordered_map<std::string_view, xkb_keysym_t> index = [] {
        std::unordered_map<std::string_view, xkb_keysym_t> m;
        for (const auto &entry : kNamedKeysyms)
            m.emplace(entry.name, entry.value);
        return m;
    }();
    return index;
}

} // namespace

xkb_keysym_t keysym_from_name(std::string_view name)
{
    const auto &names = by_name();
    // Table names are tried before the numeric forms, so "U" alone is the letter, not a prefix.
    if (auto it = names.find(name); it != names.end())
        return it->second;
    uint64_t v;
    // A "U" form is read as a code point: "U20AC" gives 0x10020ac and "U00E9" gives 0xe9, because
    // utf32_to_keysym maps Latin-1 characters to their own keysyms; code points above 0x10ffff
    // give NoSymbol.
    if (name.size() >= 2 && name[0] == 'U' && parse_hex(name.substr(1), v)) {
        if (v > 0x10ffff)
            return XKB_KEY_NoSymbol;
        return utf32_to_keysym(static_cast<uint32_t>(v));
    }
    // A "0x" or "0X" form needs at least one digit after the prefix and is taken as the raw
    // keysym, e.g. "0x1008ff12", provided it does not exceed XKB_KEYSYM_MAX.
    if (name.size() > 2 && name[0] == '0' && (name[1] == 'x' || name[1] == 'X') &&
        parse_hex(name.substr(2), v) && v <= XKB_KEYSYM_MAX)
        return static_cast<xkb_keysym_t>(v);
    return XKB_KEY_NoSymbol;
}

bool keysym_is_known_name(std::string_view name)
{
    // NoSymbol is a valid name whose value equals the not-found result, so it is matched by name
    // first.
    return name == "NoSymbol" || keysym_from_name(name) != XKB_KEY_NoSymbol;
}

std::string keysym_name(xkb_keysym_t keysym)
{
    // Every output of xkb_keysym_get_name fits: table names are well under 64 characters, the "U"
    // form has at most seven characters and the hex form ten. For keysyms above XKB_KEYSYM_MAX the
    // result is an empty string.
    char buffer[64];
    xkb_keysym_get_name(keysym, buffer, sizeof buffer);
    return buffer;
}

xkb_keysym_t utf32_to_keysym(uint32_t cp)
{
    // Latin-1 characters map to themselves, e.g. 0xe9 to 0xe9.
    if (is_latin1_char(cp))
        return cp;
    // Control characters that have a function keysym map onto it, e.g. carriage return 0x0d to
    // Return 0xff0d and 0x7f to Delete 0xffff.
    switch (cp) {
    case 0x08: return 0xff08; // BackSpace
    case 0x09: return 0xff09; // Tab
    case 0x0a: return 0xff0a; // Linefeed
    case 0x0b: return 0xff0b; // Clear
    case 0x0d: return 0xff0d; // Return
    case 0x1b: return 0xff1b; // Escape
    case 0x7f: return 0xffff; // Delete
    default: break;
    }
    // Other control characters, surrogates and non-characters have none.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0) || (cp >= 0xd800 && cp <= 0xdfff) ||
        (cp >= 0xfdd0 && cp <= 0xfdef) || (cp & 0xfffe) == 0xfffe || cp > 0x10ffff)
        return XKB_KEY_NoSymbol;
    // The mask test above also drops the last two code points of every plane, such as 0xfffe and
    // 0x1ffff; what remains becomes a Unicode keysym, e.g. 0x20ac gives 0x10020ac.
    return kUnicodeOffset + cp;
}

uint32_t keysym_to_utf32(xkb_keysym_t keysym)
{
    // Latin-1 keysyms are their own code points.
    if (is_latin1_char(keysym))
        return keysym;
    // Function keysyms with a character counterpart map back, including keypad ones: KP_Enter
    // gives 0x0d and KP_Multiply gives '*'.
    switch (keysym) {
    case 0xff08: return 0x08;
    case 0xff09: return 0x09;
    case 0xff0a: return 0x0a;
    case 0xff0b: return 0x0b;
    case 0xff0d: return 0x0d;
    case 0xff1b: return 0x1b;
    case 0xffff: return 0x7f;
    case 0xff80: return ' ';
    case 0xff89: return 0x09;
    case 0xff8d: return 0x0d;
    case 0xffaa: return '*';
    case 0xffab: return '+';
    case 0xffac: return ',';
    case 0xffad: return '-';
    case 0xffae: return '.';
    case 0xffaf: return '/';
    case 0xffbd: return '=';
    default: break;
    }
    // The keypad digits are contiguous, so KP_5 0xffb5 gives '5'.
    if (keysym >= 0xffb0 && keysym <= 0xffb9)
        return '0' + (keysym - 0xffb0);
    // Unicode keysyms count only from code point 0x100; below that the Latin-1 keysym is the form
    // utf32_to_keysym produces, and such offset values fall through to 0.
    if (keysym >= kUnicodeOffset + 0x100 && keysym <= kUnicodeOffset + 0x10ffff)
        return keysym - kUnicodeOffset;
    // 0 means the keysym has no character.
    return 0;
}

// Simple case pairs: Latin-1 and the Latin Extended-A block.
xkb_keysym_t keysym_to_upper(xkb_keysym_t ks)
{
    // Latin-1 small letters sit 0x20 above their capitals, so 0xe9 gives 0xc9; 0xf7 is the
    // division sign and has no case, and 0xff lies outside the range so it stays.
    if ((ks >= 'a' && ks <= 'z') || (ks >= 0xe0 && ks <= 0xfe && ks != 0xf7))
        return ks - 0x20;
    // For keysyms below the offset this subtraction wraps to a huge value, which is why each test
    // below also checks ks against the offset.
    uint32_t cp = ks - kUnicodeOffset;
    // In 0x100 to 0x137 and 0x14a to 0x177 capitals are even and small letters odd, so U+0101
    // (0x1000101) gives 0x1000100.
    if (ks > kUnicodeOffset && ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14a && cp <= 0x177)) && (cp & 1))
        return ks - 1;
    // In 0x139 to 0x148 the parity is reversed: U+013A gives U+0139.
    if (ks > kUnicodeOffset && cp >= 0x139 && cp <= 0x148 && !(cp & 1))
        return ks - 1;
    return ks;
}

xkb_keysym_t keysym_to_lower(xkb_keysym_t ks)
{
    // Mirror of keysym_to_upper: 0xc9 gives 0xe9, while 0xd7, the multiplication sign, stays.
    if ((ks >= 'A' && ks <= 'Z') || (ks >= 0xc0 && ks <= 0xde && ks != 0xd7))
        return ks + 0x20;
    uint32_t cp = ks - kUnicodeOffset;
    // Even code points in the first two ranges are capitals, so U+0100 gives U+0101; in 0x139 to
    // 0x148 odd ones are, so U+0139 gives U+013A.
    if (ks > kUnicodeOffset && ((cp >= 0x100 && cp <= 0x137) || (cp >= 0x14a && cp <= 0x177)) && !(cp & 1))
        return ks + 1;
    if (ks > kUnicodeOffset && cp >= 0x139 && cp <= 0x148 && (cp & 1))
        return ks + 1;
    return ks;
}

bool keysym_is_keypad(xkb_keysym_t ks)
{
    // Covers the keypad block from KP_Space 0xff80 to KP_Equal 0xffbd, including values between
    // them that have no name in the table.
    return ks >= 0xff80 && ks <= 0xffbd;
}

} // namespace keyweave

using namespace keyweave;

extern "C" {

int xkb_keysym_get_name(xkb_keysym_t keysym, char *buffer, size_t size)
{
    // Values above XKB_KEYSYM_MAX return -1 and, when the buffer has room, leave an empty string.
    if (keysym > XKB_KEYSYM_MAX) {
        if (size > 0)
            buffer[0] = '\0';
        return -1;
    }
    if (const NamedKeysym *named = find_by_value(keysym))
        return std::snprintf(buffer, size, "%s", named->name);
    if (keysym >= kUnicodeOffset + 0x100 && keysym <= kUnicodeOffset + 0x10ffff)
        return std::snprintf(buffer, size, "U%04X", keysym - kUnicodeOffset);
    // Anything else prints as eight hex digits, e.g. 0x1234 gives "0x00001234".
    return std::snprintf(buffer, size, "0x%08x", keysym);
}

xkb_keysym_t xkb_keysym_from_name(const char *name, enum xkb_keysym_flags)
{
    // The flags are not consulted, so table names match case-sensitively; a null name gives
    // NoSymbol.
    return name ? keysym_from_name(name) : XKB_KEY_NoSymbol;
}

xkb_keysym_t xkb_utf32_to_keysym(uint32_t ucs)
{
    return utf32_to_keysym(ucs);
}

uint32_t xkb_keysym_to_utf32(xkb_keysym_t keysym)
{
    return keysym_to_utf32(keysym);
}

} // extern "C"
