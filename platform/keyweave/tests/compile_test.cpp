// Compiling keymaps from names and from text, against the shipped data and
// against small data sets written by the tests.
#include <gtest/gtest.h>

#include <vector>

#include "test_support.h"

using namespace keyweave_test;

namespace {

// Builds names in xkb_rule_names field order (rules, model, layout, variant, options). model is
// always null, and null fields take the library defaults.
Keymap from_names(xkb_context *ctx, const char *layout, const char *variant = nullptr,
                  const char *options = nullptr, const char *rules = nullptr)
{
    xkb_rule_names names{rules, nullptr, layout, variant, options};
    return Keymap(xkb_keymap_new_from_names(ctx, &names, XKB_KEYMAP_COMPILE_NO_FLAGS));
}

Keymap from_text(xkb_context *ctx, const std::string &text)
{
    return Keymap(xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// Copies the keysyms of one level; a count of 0 gives an empty vector.
std::vector<xkb_keysym_t> syms(xkb_keymap *km, const char *key, xkb_layout_index_t layout, xkb_level_index_t level)
{
    const xkb_keysym_t *out;
    int n = xkb_keymap_key_get_syms_by_level(km, xkb_keymap_key_by_name(km, key), layout, level, &out);
    return std::vector<xkb_keysym_t>(out, out + n);
}

// Renders each mask that reaches the level as modifier names joined by "+", so the empty mask
// shows as "". At most 16 masks are read.
std::vector<std::string> mods_for_level(xkb_keymap *km, const char *key, xkb_layout_index_t layout,
                                        xkb_level_index_t level)
{
    xkb_mod_mask_t masks[16];
    size_t n = xkb_keymap_key_get_mods_for_level(km, xkb_keymap_key_by_name(km, key), layout, level, masks, 16);
    std::vector<std::string> out;
    for (size_t i = 0; i < n; i++) {
        std::string text;
        for (xkb_mod_index_t m = 0; m < xkb_keymap_num_mods(km); m++)
            if (masks[i] & (1u << m))
                text += (text.empty() ? "" : "+") + std::string(xkb_keymap_mod_get_name(km, m));
        out.push_back(text);
    }
    return out;
}

// A tiny but complete data set; each test adds the symbols it needs.
void write_base_data(const ScratchDir &dir)
{
    // "aa" and "bb" form $latin, which only the single-layout symbols rule accepts. Per-layout
    // rules send layout 2 to group 2 through ":2", and each option adds one extra section. The
    // layout and layout[1] rules start with base, which binds K3 to Shift_L and maps it to Shift.
    dir.write("rules/test", "! $latin = aa bb\n"
                            "! model = keycodes\n  * = kc\n"
                            "! model = types\n  * = basic\n"
                            "! model = compat\n  * = basic\n"
                            "! layout variant = symbols\n  $latin * = base+%l%(v)\n"
                            "! layout[1] = symbols\n  * = base+%l[1]%(v[1])\n"
                            "! layout[2] = symbols\n  * = +%l[2]%(v[2]):2\n"
                            "! option = symbols\n  opt:one = +extra(one)\n  opt:two = +extra(two)\n");
    // K1, K2 and K3 get keycodes 10 to 12, and AL is an alias of K3.
    dir.write("keycodes/kc", "xkb_keycodes \"kc\" { <K1> = 10; <K2> = 11; <K3> = 12; alias <AL> = <K3>; };\n");
    // FOUR_LEVEL maps Control, which is outside its modifiers; TypesAndAutomaticTypeChoice expects
    // that entry dropped with a warning.
    dir.write("types/basic", "xkb_types \"basic\" { virtual_modifiers LevelThree;\n"
                             "  type \"ONE_LEVEL\" { modifiers = none; };\n"
                             "  type \"TWO_LEVEL\" { modifiers = Shift; map[Shift] = Level2; };\n"
                             "  type \"ALPHABETIC\" { modifiers = Shift+Lock; map[Shift] = 2; map[Lock] = 2; };\n"
                             "  type \"FOUR_LEVEL\" { modifiers = Shift+LevelThree; map[Shift] = 2;\n"
                             "    map[LevelThree] = 3; map[Shift+LevelThree] = 4; map[Control] = 2; };\n};\n");
    dir.write("compat/basic", "xkb_compatibility \"basic\" { interpret Any { action = NoAction(); }; };\n");
    dir.write("symbols/base", "xkb_symbols \"base\" { key <K3> { [ Shift_L ] }; modifier_map Shift { Shift_L }; };\n");
}

TEST(CompileNames, EveryShippedLayoutRoundTripsThroughText)
{
    struct Case {
        const char *layout, *variant, *options;
    } cases[] = {
        {"us", nullptr, nullptr},       {"us", "intl", nullptr},         {"gb", nullptr, nullptr},
        {"gb", "extd", nullptr},        {"de", nullptr, nullptr},        {"de", "nodeadkeys", nullptr},
        {"fr", nullptr, nullptr},       {"fr", "nodeadkeys", nullptr},   {"us", nullptr, "ctrl:nocaps"},
        {"de", nullptr, "ctrl:swapcaps,compose:menu"},                   {"gb", nullptr, "compose:ralt"},
        {"us,de,fr", ",nodeadkeys", "grp:alt_shift_toggle"},
    };
    std::string log;
    // One context and one log serve every case, and log is never cleared, so the empty-log check
    // covers every case up to the current one.
    Context ctx = make_context(&log);
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.layout) + "(" + (c.variant ? c.variant : "") + ") " + (c.options ? c.options : ""));
        // Each case is compiled from names, written, compiled from that text and written again;
        // the two texts must be identical.
        Keymap km = from_names(ctx.get(), c.layout, c.variant, c.options);
        ASSERT_TRUE(km) << log;
        std::string text = as_string(km.get());
        Keymap again = from_text(ctx.get(), text);
        ASSERT_TRUE(again) << log;
        // Compared as a flag: a mismatch would print two whole keymaps.
        EXPECT_TRUE(as_string(again.get()) == text);
        EXPECT_EQ(log, "") << "the shipped data compiles without warnings";
    }
}

// A null layout falls back to us. On AC01, level index 1 is reached by Shift or by Lock, and index
// 0 by the empty mask.
TEST(CompileNames, DefaultsGiveTheUsLayoutAndAVariantNeedsALayout)
{
    std::string log;
    Context ctx = make_context(&log);
    Keymap km = from_names(ctx.get(), nullptr);
    ASSERT_TRUE(km);
    EXPECT_STREQ(xkb_keymap_layout_get_name(km.get(), 0), "English (US)");
    EXPECT_EQ(syms(km.get(), "AC01", 0, 1), std::vector<xkb_keysym_t>{'A'});
    EXPECT_EQ(mods_for_level(km.get(), "AC01", 0, 1), (std::vector<std::string>{"Shift", "Lock"}));
    EXPECT_EQ(mods_for_level(km.get(), "AC01", 0, 0), std::vector<std::string>{""});

    // A variant without a layout is dropped with a warning, and compiling still succeeds.
    Keymap variant_only = from_names(ctx.get(), nullptr, "intl");
    ASSERT_TRUE(variant_only);
    EXPECT_STREQ(xkb_keymap_layout_get_name(variant_only.get(), 0), "English (US)");
    EXPECT_NE(log.find("without a layout"), std::string::npos);
}

TEST(CompileNames, LayoutsVariantsAndOptionsReachTheKeys)
{
    std::string log;
    Context ctx = make_context(&log);
    // Level indexes are 0-based, so index 2 is the third level of a key.
    Keymap de = from_names(ctx.get(), "de");
    ASSERT_TRUE(de);
    EXPECT_EQ(syms(de.get(), "AD11", 0, 0), std::vector<xkb_keysym_t>{0xfc});
    EXPECT_EQ(syms(de.get(), "AD03", 0, 2), std::vector<xkb_keysym_t>{0x10020ac}); // AltGr+e: euro
    // Caps Lock does not reach the AltGr level of a semi-alphabetic key.
    EXPECT_EQ(mods_for_level(de.get(), "AD03", 0, 2), (std::vector<std::string>{"LevelThree", "Lock+LevelThree"}));
    EXPECT_EQ(syms(de.get(), "RALT", 0, 0), std::vector<xkb_keysym_t>{0xfe03});

    Keymap nodead = from_names(ctx.get(), "de", "nodeadkeys");
    ASSERT_TRUE(nodead);
    EXPECT_EQ(syms(nodead.get(), "TLDE", 0, 0), std::vector<xkb_keysym_t>{'^'});

    // ctrl:nocaps moves CAPS into the Control map between LCTL and RCTL, in keycode order, and
    // leaves no Lock map at all.
    Keymap nocaps = from_names(ctx.get(), "us", nullptr, "ctrl:nocaps");
    ASSERT_TRUE(nocaps);
    EXPECT_EQ(syms(nocaps.get(), "CAPS", 0, 0), std::vector<xkb_keysym_t>{0xffe3});
    std::string text = as_string(nocaps.get());
    EXPECT_NE(text.find("modifier_map Control { <LCTL>, <CAPS>, <RCTL> };"), std::string::npos) << text;
    EXPECT_EQ(text.find("modifier_map Lock"), std::string::npos);

    // Variant ",nodeadkeys" leaves layout 1 plain and gives layout 2 its variant, so AD01 differs
    // between the layouts.
    Keymap two = from_names(ctx.get(), "us,fr", ",nodeadkeys");
    ASSERT_TRUE(two);
    EXPECT_EQ(xkb_keymap_num_layouts(two.get()), 2u);
    EXPECT_STREQ(xkb_keymap_layout_get_name(two.get(), 1), "French (no dead keys)");
    EXPECT_EQ(syms(two.get(), "AD01", 1, 0), std::vector<xkb_keysym_t>{'a'});
    EXPECT_EQ(syms(two.get(), "AD01", 0, 0), std::vector<xkb_keysym_t>{'q'});
    EXPECT_EQ(log, "");
}

// Each failing name must log what was missing. Five layouts exceed kMaxLayouts, and two variants
// exceed a single layout.
TEST(CompileNames, UnknownNamesFailWithAMessage)
{
    std::string log;
    Context ctx = make_context(&log);
    EXPECT_FALSE(from_names(ctx.get(), "xx"));
    EXPECT_NE(log.find("cannot find file \"symbols/xx\""), std::string::npos) << log;
    log.clear();
    EXPECT_FALSE(from_names(ctx.get(), "us", "nosuchvariant"));
    EXPECT_NE(log.find("no section \"nosuchvariant\""), std::string::npos) << log;
    log.clear();
    EXPECT_FALSE(from_names(ctx.get(), "us", nullptr, nullptr, "norules"));
    EXPECT_NE(log.find("rules/norules"), std::string::npos) << log;
    log.clear();
    EXPECT_FALSE(from_names(ctx.get(), "us,de,fr,gb,us"));
    EXPECT_NE(log.find("too many layouts"), std::string::npos) << log;
    EXPECT_FALSE(from_names(ctx.get(), "us", "intl,intl"));
}

// Without default includes nothing compiles. Appending a directory that does not exist returns 0
// and adds nothing.
TEST(IncludePath, SearchOrderAndNoDefaults)
{
    std::string log;
    Context bare = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    EXPECT_EQ(xkb_context_num_include_paths(bare.get()), 0u);
    EXPECT_FALSE(from_names(bare.get(), "us"));
    EXPECT_EQ(xkb_context_include_path_append(bare.get(), "/nonexistent/keyweave"), 0);
    EXPECT_EQ(xkb_context_num_include_paths(bare.get()), 0u);

    // A directory given first shadows the defaults file by file.
    ScratchDir dir;
    dir.write("symbols/us", "default xkb_symbols \"basic\" { name[Group1] = \"Shadowed\";"
                            " key <AC01> { [ b, B ] }; };\n");
    // The scratch directory is searched first, so its symbols/us wins. Keycodes, types and compat
    // still come from the defaults appended after it.
    ASSERT_EQ(xkb_context_include_path_append(bare.get(), dir.path().c_str()), 1);
    ASSERT_EQ(xkb_context_include_path_append_default(bare.get()), 1);
    EXPECT_STREQ(xkb_context_include_path_get(bare.get(), 0), dir.path().c_str());
    Keymap km = from_names(bare.get(), "us");
    ASSERT_TRUE(km) << log;
    EXPECT_STREQ(xkb_keymap_layout_get_name(km.get(), 0), "Shadowed");
    EXPECT_EQ(syms(km.get(), "AC01", 0, 0), std::vector<xkb_keysym_t>{'b'});
}

TEST(Rules, GroupsVariantsAndPerLayoutColumns)
{
    ScratchDir dir;
    write_base_data(dir);
    dir.write("symbols/aa", "default xkb_symbols \"basic\" { name[Group1] = \"AA\"; key <K1> { [ a, A ] }; };\n"
                            "xkb_symbols \"alt\" { name[Group1] = \"AA alt\"; key <K1> { [ b, B ] }; };\n");
    dir.write("symbols/cc", "xkb_symbols \"x\" { name[Group1] = \"CC\"; key <K1> { [ c, C ] }; };\n");
    dir.write("symbols/extra", "xkb_symbols \"one\" { key <K2> { [ 1 ] }; };\n"
                               "xkb_symbols \"two\" { key <K2> { [ 2 ] }; };\n");
    std::string log;
    // The scratch directory is the only include path, so nothing from the shipped data can leak
    // into these results.
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());

    // A single $latin layout with no variant expands to "base+aa"; with variant alt it expands to
    // "base+aa(alt)".
    Keymap plain = from_names(ctx.get(), "aa", nullptr, nullptr, "test");
    ASSERT_TRUE(plain) << log;
    EXPECT_EQ(syms(plain.get(), "K1", 0, 0), std::vector<xkb_keysym_t>{'a'});
    Keymap variant = from_names(ctx.get(), "aa", "alt", nullptr, "test");
    ASSERT_TRUE(variant) << log;
    EXPECT_EQ(syms(variant.get(), "K1", 0, 0), std::vector<xkb_keysym_t>{'b'});

    // "cc" is not in $latin, so the single-layout rule gives no symbols.
    EXPECT_FALSE(from_names(ctx.get(), "cc", "x", nullptr, "test"));
    EXPECT_NE(log.find("give no symbols"), std::string::npos) << log;
    log.clear();

    // Options apply in the order of the rules file, each matching once.
    Keymap options = from_names(ctx.get(), "aa", nullptr, "opt:two,opt:one", "test");
    ASSERT_TRUE(options) << log;
    EXPECT_EQ(syms(options.get(), "K2", 0, 0), std::vector<xkb_keysym_t>{'2'});

    // Two layouts skip the single-layout rule. layout[1] gives "base+aa(alt)" and layout[2] gives
    // "+cc(x):2", so cc fills group 2 even though it is not in $latin.
    Keymap two = from_names(ctx.get(), "aa,cc", "alt,x", nullptr, "test");
    ASSERT_TRUE(two) << log;
    EXPECT_EQ(syms(two.get(), "K1", 0, 0), std::vector<xkb_keysym_t>{'b'});
    EXPECT_EQ(syms(two.get(), "K1", 1, 0), std::vector<xkb_keysym_t>{'c'});
    EXPECT_STREQ(xkb_keymap_layout_get_name(two.get(), 1), "CC");
    // K3 comes only from base, so it has a single layout.
    EXPECT_EQ(xkb_keymap_num_layouts_for_key(two.get(), xkb_keymap_key_by_name(two.get(), "K3")), 1u);
}

TEST(CompileText, MergeModesOfIncludes)
{
    ScratchDir dir;
    write_base_data(dir);
    // K1 in old has two groups, which lets each merge mode show what it keeps.
    dir.write("symbols/old", "xkb_symbols \"o\" { key <K1> { [ a, A ], [ x ] }; key <K2> { [ 1 ] }; };\n");
    dir.write("symbols/new", "xkb_symbols \"n\" { key <K1> { [ b, B ] }; };\n");
    std::string log;
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());
    auto keymap_with = [&](const std::string &symbols) {
        return from_text(ctx.get(), "xkb_keymap { xkb_keycodes { include \"kc\" }; xkb_types { include \"basic\" };"
                                    " xkb_compat { include \"basic\" }; xkb_symbols { " +
                                        symbols + " }; };");
    };
    // "+" overrides group 1 of K1 with new.
    Keymap override_ = keymap_with("include \"old+new\"");
    ASSERT_TRUE(override_) << log;
    EXPECT_EQ(syms(override_.get(), "K1", 0, 0), std::vector<xkb_keysym_t>{'b'});
    EXPECT_EQ(syms(override_.get(), "K1", 1, 0), std::vector<xkb_keysym_t>{'x'}); // other groups stay
    // "|" only adds, so old's symbol stays.
    Keymap augment = keymap_with("include \"old|new\"");
    ASSERT_TRUE(augment);
    EXPECT_EQ(syms(augment.get(), "K1", 0, 0), std::vector<xkb_keysym_t>{'a'});
    // replace discards old's K1 entirely, keycode 10 being K1.
    Keymap replace = keymap_with("include \"old\" replace key <K1> { [ c ] };");
    ASSERT_TRUE(replace);
    EXPECT_EQ(xkb_keymap_num_layouts_for_key(replace.get(), 10), 1u);
    // ":2" sends new's first group to group 2.
    Keymap group2 = keymap_with("include \"old+new:2\"");
    ASSERT_TRUE(group2);
    EXPECT_EQ(syms(group2.get(), "K1", 1, 0), std::vector<xkb_keysym_t>{'b'});
    // A key bound through the alias AL lands on K3.
    Keymap alias = keymap_with("key <AL> { [ q ] };");
    ASSERT_TRUE(alias);
    EXPECT_EQ(syms(alias.get(), "K3", 0, 0), std::vector<xkb_keysym_t>{'q'});
}

TEST(CompileText, TypesAndAutomaticTypeChoice)
{
    ScratchDir dir;
    write_base_data(dir);
    std::string log;
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());
    // K1's masks below match FOUR_LEVEL. K2 carries two keysyms on its third level. K3's explicit
    // TWO_LEVEL cuts its third symbol; keycode 12 is K3.
    Keymap km = from_text(ctx.get(), "xkb_keymap { xkb_keycodes { include \"kc\" }; xkb_types { include \"basic\" };"
                                     " xkb_compat { include \"basic\" }; xkb_symbols {"
                                     "  key <K1> { [ a, A, b, B ] };"
                                     "  key <K2> { [ 1, exclam, { c, d } ] };"
                                     "  key <K3> { type = \"TWO_LEVEL\", [ x, X, y ] }; }; };");
    ASSERT_TRUE(km) << log;
    // The map entry on Control is outside the type's modifiers: dropped.
    EXPECT_NE(log.find("uses modifiers the type does not"), std::string::npos);
    EXPECT_EQ(mods_for_level(km.get(), "K1", 0, 1), std::vector<std::string>{"Shift"});
    EXPECT_EQ(mods_for_level(km.get(), "K1", 0, 3), std::vector<std::string>{"Shift+LevelThree"});
    EXPECT_EQ(syms(km.get(), "K2", 0, 2), (std::vector<xkb_keysym_t>{'c', 'd'}));
    EXPECT_EQ(xkb_keymap_num_levels_for_key(km.get(), 12, 0), 2u); // extra symbols cut to the type
    // K3 has no layout 5, and level 7 has no masks. Keycodes 9 and 1000 lie outside 10..12, so
    // they have no name.
    EXPECT_EQ(xkb_keymap_num_levels_for_key(km.get(), 12, 5), 0u);
    EXPECT_EQ(xkb_keymap_key_get_mods_for_level(km.get(), 12, 0, 7, nullptr, 0), 0u);
    EXPECT_EQ(xkb_keymap_key_get_name(km.get(), 9), nullptr);
    EXPECT_EQ(xkb_keymap_key_get_name(km.get(), 1000), nullptr);
}

// Each case must fail and log text containing its message; positions read "(input string):line".
TEST(CompileText, BadTextIsAnErrorWithFileAndLine)
{
    struct Case {
        const char *text, *message;
    } cases[] = {
        {"xkb_keymap {\nxkb_keycodes \"k\" { <A> = 9;", "(input string):2: syntax error"},
        {"xkb_keymap {\nxkb_bogus \"x\" { };\n};", "(input string):2: unknown section type \"xkb_bogus\""},
        {"xkb_keymap {\nxkb_keycodes \"k\n{ };", "(input string):2: unterminated string"},
        {"xkb_keymap { \x01\x02\xff };", "unexpected character 0x01"},
        {"/* never closed", "unterminated comment"},
        {"", "no xkb_keymap block"},
        {"xkb_keymap { xkb_keycodes { }; };", "required section xkb_types missing"},
        {"xkb_keymap { xkb_keycodes { <A> = 99999; }; };", "out of range"},
        {"xkb_keymap { xkb_keycodes { include \"../../etc/passwd\" }; };", "malformed include"},
        {"xkb_keymap { xkb_keycodes { <A> = 9; }; xkb_types { type \"T\" { modifiers = Bogus; }; };"
         " xkb_compat { }; xkb_symbols { }; };",
         "unknown modifier \"Bogus\""},
        // A numeric mask bit without a modifier could not be written back.
        {"xkb_keymap { xkb_keycodes { <A> = 9; }; xkb_types { type \"T\" { modifiers = 0x80000001;"
         " map[0x80000000] = Level2; }; }; xkb_compat { }; xkb_symbols { }; };",
         "modifier mask 0x80000000 names undeclared modifiers"},
        {"xkb_keymap { xkb_keycodes { <A> = 9; }; xkb_types { }; xkb_compat { };"
         " xkb_symbols { key <A> { symbols[Group9] = [ a ] }; }; };",
         "bad Group index"},
    };
    std::string log;
    Context ctx = make_context(&log);
    for (const Case &c : cases) {
        log.clear();
        EXPECT_FALSE(from_text(ctx.get(), c.text)) << c.text;
        EXPECT_NE(log.find(c.message), std::string::npos) << c.text << "\nlog: " << log;
    }
    // Ten thousand open parentheses must fail; no message is checked.
    std::string deep(10000, '(');
    EXPECT_FALSE(from_text(ctx.get(), "xkb_keymap { xkb_compat { interpret " + deep + " }; };"));

    // A long operator chain nests as deeply as parentheses do.
    std::string chain;
    // A 100000-operator chain must hit the nesting limit, while a chain of all eight real
    // modifiers stays within it and compiles.
    for (int i = 0; i < 100000; i++)
        chain += "Shift+";
    log.clear();
    EXPECT_FALSE(from_text(ctx.get(), "xkb_keymap { xkb_keycodes { <A> = 9; }; xkb_types { type \"T\" {"
                                      " modifiers = " + chain + "Lock; }; }; xkb_compat { }; xkb_symbols { }; };"));
    EXPECT_NE(log.find("nested too deeply"), std::string::npos) << log;
    std::string eight = "Shift+Lock+Control+Mod1+Mod2+Mod3+Mod4+Mod5";
    EXPECT_TRUE(from_text(ctx.get(), "xkb_keymap { xkb_keycodes { <A> = 9; }; xkb_types { type \"T\" {"
                                     " modifiers = " + eight + "; map[" + eight + "] = 2; }; }; xkb_compat { };"
                                     " xkb_symbols { }; };"));
}

TEST(CompileText, IncludeLoopsStop)
{
    ScratchDir dir;
    // Sections a and b include each other, so only the nesting limit stops the expansion.
    dir.write("symbols/loop", "xkb_symbols \"a\" { include \"loop(b)\" };\nxkb_symbols \"b\" { include \"loop(a)\" };\n");
    std::string log;
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());
    EXPECT_FALSE(from_text(ctx.get(), "xkb_keymap { xkb_keycodes { }; xkb_types { }; xkb_compat { };"
                                      " xkb_symbols { include \"loop(a)\" }; };"));
    EXPECT_NE(log.find("nested too deeply"), std::string::npos) << log;
}

// An empty keymap still has the 8 real modifiers and no layouts, and writing then rereading it
// gives the same text.
TEST(CompileText, EmptySectionsGiveAnEmptyButUsableKeymap)
{
    std::string log;
    Context ctx = make_context(&log);
    Keymap km = from_text(ctx.get(), "xkb_keymap { xkb_keycodes \"\" { }; xkb_types { }; xkb_compat { };"
                                     " xkb_symbols { }; };");
    ASSERT_TRUE(km) << log;
    EXPECT_EQ(xkb_keymap_num_layouts(km.get()), 0u);
    EXPECT_EQ(xkb_keymap_num_mods(km.get()), 8u);
    Keymap again = from_text(ctx.get(), as_string(km.get()));
    ASSERT_TRUE(again) << log;
    EXPECT_EQ(as_string(again.get()), as_string(km.get()));
}

} // namespace
