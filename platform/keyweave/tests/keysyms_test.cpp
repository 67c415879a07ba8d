// Keysym names and the Unicode mapping.
#include <gtest/gtest.h>

#include <keyweave/keyweave.h>

namespace {

// Returns "<error>" when the call reports failure with a negative length; otherwise the buffer
// holds a NUL-terminated name, and 64 bytes covers every name tested here.
std::string name_of(xkb_keysym_t ks)
{
    char buffer[64];
    int len = xkb_keysym_get_name(ks, buffer, sizeof buffer);
    return len < 0 ? "<error>" : buffer;
}

TEST(Keysyms, CodePointsMapToLatin1OrUnicodeKeysyms)
{
    // Code points up to 0xff keep their own value as keysym, while larger ones get 0x1000000
    // added, e.g. 0x20ac becomes 0x10020ac.
    EXPECT_EQ(xkb_utf32_to_keysym('a'), 0x61u);
    EXPECT_EQ(xkb_utf32_to_keysym(0xfc), 0xfcu);
    EXPECT_EQ(xkb_utf32_to_keysym(0x20ac), 0x10020acu);
    // 0x10ffff - 2 = 0x10fffd still maps, to 0x110fffd, by the same offset.
    EXPECT_EQ(xkb_utf32_to_keysym(0x10ffff - 2), 0x110fffdu);
    // Control characters with a key of their own, and those without.
    EXPECT_EQ(xkb_utf32_to_keysym('\r'), 0xff0du);
    // DEL does not follow the Latin-1 rule and gets a keysym of its own, like '\r'.
    EXPECT_EQ(xkb_utf32_to_keysym(0x7f), 0xffffu);
    EXPECT_EQ(xkb_utf32_to_keysym(0x01), 0u);
    EXPECT_EQ(xkb_utf32_to_keysym(0x85), 0u);
    // Surrogates, non-characters and values beyond Unicode have none.
    EXPECT_EQ(xkb_utf32_to_keysym(0xd800), 0u);
    EXPECT_EQ(xkb_utf32_to_keysym(0xfffe), 0u);
    EXPECT_EQ(xkb_utf32_to_keysym(0x110000), 0u);
}

TEST(Keysyms, ToUtf32InvertsTheMapping)
{
    // '\r' is included so the inverse also covers a keysym outside the plain code-point ranges.
    for (uint32_t cp : {0x41u, 0xe9u, 0x20acu, 0x1f600u, 0x0du})
        EXPECT_EQ(xkb_keysym_to_utf32(xkb_utf32_to_keysym(cp)), cp) << cp;
    // The mapping is not one-to-one: a keypad keysym yields the same digit that '7' itself maps
    // to.
    EXPECT_EQ(xkb_keysym_to_utf32(0xffb7), static_cast<uint32_t>('7')); // KP_7
    EXPECT_EQ(xkb_keysym_to_utf32(0xfe51), 0u);                           // dead_acute
}

TEST(Keysyms, NamesAndValuesAgree)
{
    EXPECT_EQ(name_of(0x41), "A");
    EXPECT_EQ(name_of(0x31), "1");
    EXPECT_EQ(name_of(0xfc), "udiaeresis");
    EXPECT_EQ(name_of(0xff55), "Prior"); // the first of two names is canonical
    EXPECT_EQ(name_of(0xfe52), "dead_circumflex");
    EXPECT_EQ(name_of(0x10020ac), "EuroSign");
    // Unicode keysyms with a name of their own print that name; the others print as "U" and the
    // upper-case code point.
    EXPECT_EQ(name_of(0x1000153), "oe");
    EXPECT_EQ(name_of(0x1002030), "U2030");
    EXPECT_EQ(name_of(0x101f600), "U1F600");
    // A value in neither range is printed as "0x" and eight hex digits rather than rejected.
    EXPECT_EQ(name_of(0x12345), "0x00012345");

    EXPECT_EQ(xkb_keysym_from_name("Page_Up", XKB_KEYSYM_NO_FLAGS), 0xff55u);
    EXPECT_EQ(xkb_keysym_from_name("U20AC", XKB_KEYSYM_NO_FLAGS), 0x10020acu);
    // A U-name within Latin-1 yields the direct value, not 0x10000e9.
    EXPECT_EQ(xkb_keysym_from_name("U00E9", XKB_KEYSYM_NO_FLAGS), 0xe9u); // Latin-1 stays direct
    EXPECT_EQ(xkb_keysym_from_name("0xfe52", XKB_KEYSYM_NO_FLAGS), 0xfe52u);
    EXPECT_EQ(xkb_keysym_from_name("U110000", XKB_KEYSYM_NO_FLAGS), 0u);
    EXPECT_EQ(xkb_keysym_from_name("nosuchkey", XKB_KEYSYM_NO_FLAGS), 0u);
}

TEST(Keysyms, GetNameReportsFullLengthAndRejectsInvalidValues)
{
    char small[4];
    // The return value is the full name length, not the bytes written; the 4-byte buffer holds
    // three characters and the NUL.
    EXPECT_EQ(xkb_keysym_get_name(0xff0d, small, sizeof small), 6); // "Return", truncated
    EXPECT_STREQ(small, "Ret");
    char buffer[32];
    EXPECT_LT(xkb_keysym_get_name(0x20000000, buffer, sizeof buffer), 0);
    EXPECT_LT(xkb_keysym_get_name(0xffffffff, buffer, sizeof buffer), 0);
}

} // namespace
