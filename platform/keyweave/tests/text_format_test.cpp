// Details of the text format: lexing, section merging, what the writer
// keeps, and the edges of the query interface.
#include <gtest/gtest.h>

#include "test_support.h"

using namespace keyweave_test;

namespace {

// A failed compile returns null, which the Keymap converts to false; a success is unreferenced
// when the Keymap goes out of scope.
Keymap from_text(xkb_context *ctx, const std::string &text)
{
    return Keymap(xkb_keymap_new_from_string(ctx, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                             XKB_KEYMAP_COMPILE_NO_FLAGS));
}

// Empty arguments give empty sections; a caller may pass an include statement as a section body.
std::string keymap_text(const std::string &keycodes, const std::string &types, const std::string &compat,
                        const std::string &symbols)
{
    return "xkb_keymap {\n xkb_keycodes \"k\" {" + keycodes + "};\n xkb_types \"t\" {" + types +
           "};\n xkb_compatibility \"c\" {" + compat + "};\n xkb_symbols \"s\" {" + symbols + "};\n};\n";
}

// Compiles, writes, compiles the text again and checks it is unchanged.
std::string round_trip(xkb_context *ctx, const std::string &text, std::string *log)
{
    Keymap km = from_text(ctx, text);
    EXPECT_TRUE(km) << *log;
    // On failure the test is already marked failed, and the empty string makes every later find()
    // miss.
    if (!km)
        return {};
    std::string written = as_string(km.get());
    Keymap again = from_text(ctx, written);
    EXPECT_TRUE(again) << *log << written;
    if (again) {
        // The writer's output must be a fixed point: writing a keymap compiled from written text
        // gives the same text again.
        EXPECT_EQ(as_string(again.get()), written);
    }
    return written;
}

TEST(TextFormat, CommentsKeywordsAndNumbersAreRead)
{
    std::string log;
    Context ctx = make_context(&log);
    // The text mixes three comment styles, keyword case (XKB_KEYMAP, Xkb_Keycodes, KEY), the short
    // xkb_compat and a geometry section, which is read past.
    std::string text = "// line comment\n# hash comment\n/* block\n comment */\n"
                       "XKB_KEYMAP {\n"
                       " Xkb_Keycodes \"k\" { <A> = 0x10; <B> = 17; Virtual Indicator 2 = \"Num Lock\"; };\n"
                       " xkb_types \"t\" { };\n"
                       " xkb_compat \"c\" { };\n"
                       " xkb_symbols \"s\" { KEY <A> { [ 1, 12, 0xfe51 ] }; key <B> { [ U20AC, U00E9 ] }; };\n"
                       " xkb_geometry \"g\" { shape \"NORM\" { { [ 18, 18 ] } }; section \"x\" { }; };\n"
                       "};";
    Keymap km = from_text(ctx.get(), text);
    ASSERT_TRUE(km) << log;
    // <A> was given as 0x10, so a hex keycode is read as 16.
    EXPECT_EQ(xkb_keymap_key_by_name(km.get(), "A"), 16u);
    const xkb_keysym_t *syms;
    // A lone digit names the digit; longer numbers are keysym values.
    ASSERT_EQ(xkb_keymap_key_get_syms_by_level(km.get(), 16, 0, 0, &syms), 1);
    EXPECT_EQ(syms[0], static_cast<xkb_keysym_t>('1'));
    ASSERT_EQ(xkb_keymap_key_get_syms_by_level(km.get(), 16, 0, 1, &syms), 1);
    // "12" gives keysym value 12, not the digits '1' and '2'.
    EXPECT_EQ(syms[0], 12u);
    // Without a four-level type the key falls back to TWO_LEVEL.
    EXPECT_EQ(xkb_keymap_num_levels_for_key(km.get(), 16, 0), 2u);
    // Key 17 is <B>; its second level U00E9 lands on the direct Latin-1 value 0xe9.
    ASSERT_EQ(xkb_keymap_key_get_syms_by_level(km.get(), 17, 0, 1, &syms), 1);
    EXPECT_EQ(syms[0], 0xe9u);
}

TEST(TextFormat, NumbersWithFractionsOrSecondDotsAreSyntaxErrors)
{
    auto read = [](const std::string &keycode, const std::string &level, std::string *log) {
        Context ctx = make_context(log);
        std::string text = "xkb_keymap {\n xkb_keycodes \"k\" {\n  <A> = " + keycode +
                           ";\n };\n xkb_types \"t\" { };\n xkb_compat \"c\" { };\n"
                           " xkb_symbols \"s\" {\n  key <A> { [ " + level + " ] };\n };\n"
                           " xkb_geometry \"g\" { width = 470.5; key.gap = .5; shape \"N\" { { [ 18.25, 18 ] } }; };\n};\n";
        return from_text(ctx.get(), text);
    };
    // "10.0" is rejected though integral: any fraction is a syntax error where a keycode or value
    // is expected. A second dot makes the lexer report a malformed number instead.
    const std::pair<std::pair<const char *, const char *>, const char *> rejected[] = {
        {{"10.9", "a"}, "(input string):3: syntax error: expected a keycode, got fractional number \"10.9\"\n"},
        {{"10.0", "a"}, "(input string):3: syntax error: expected a keycode, got fractional number \"10.0\"\n"},
        {{"1.2.3", "a"}, "(input string):3: malformed number \"1.2.3\"\n"},
        {{"10..", "a"}, "(input string):3: malformed number \"10..\"\n"},
        {{"10", "1.5"}, "(input string):8: syntax error: expected a value, got fractional number \"1.5\"\n"},
    };
    for (const auto &[input, message] : rejected) {
        std::string log;
        EXPECT_FALSE(read(input.first, input.second, &log)) << input.first << " " << input.second;
        // Comparing the whole log checks that each input yields exactly this one message.
        EXPECT_EQ(log, message);
    }

    // Fractions in the geometry, which is skipped, and a dot that merely
    // follows a number stay as they were read before.
    std::string log;
    // "10." is read as keycode 10; the trailing dot is accepted.
    Keymap km = read("10.", "1", &log);
    ASSERT_TRUE(km) << log;
    EXPECT_STREQ(xkb_keymap_key_get_name(km.get(), 10), "A");
    const xkb_keysym_t *syms;
    ASSERT_EQ(xkb_keymap_key_get_syms_by_level(km.get(), 10, 0, 0, &syms), 1);
    EXPECT_EQ(syms[0], static_cast<xkb_keysym_t>('1'));
}

TEST(TextFormat, StringsWithEscapesSurviveTheRoundTrip)
{
    std::string log;
    Context ctx = make_context(&log);
    // The input has escaped quote and backslash, \t, \n, the octal \101 and octal-escaped bytes in
    // a group name.
    std::string written = round_trip(
        ctx.get(),
        keymap_text("<A> = 9; indicator 1 = \"Quote \\\" and \\\\ back\";",
                    "type \"T\" { modifiers = Shift; map[Shift] = 2; level_name[2] = \"tab\\there\\nnew\\101\"; };",
                    "", "name[Group1] = \"\\303\\251t\\303\\251\"; key <A> { type = \"T\", [ a, b ] };"),
        &log);
    EXPECT_NE(written.find("indicator 1 = \"Quote \\\" and \\\\ back\";"), std::string::npos) << written;
    // \t and \n are written back as octal (\011, \012), \101 becomes a plain 'A', and level 2 is
    // named Level2.
    EXPECT_NE(written.find("level_name[Level2] = \"tab\\011here\\012newA\";"), std::string::npos) << written;
    // Octal-escaped bytes are written back as the raw bytes.
    EXPECT_NE(written.find("name[Group1] = \"\xc3\xa9t\xc3\xa9\";"), std::string::npos) << written;
}

TEST(TextFormat, CompatibilityStatementsAreKeptAndMergedByIdentity)
{
    ScratchDir dir;
    // Sections a and b both interpret Caps_Lock. Only a has the indicator; only b has
    // interpret.repeat and group 2.
    dir.write("compat/base", "xkb_compatibility \"a\" { interpret Caps_Lock { action = LockMods(modifiers=Lock); };\n"
                             " indicator \"Caps Lock\" { modifiers = Lock; }; };\n"
                             "xkb_compatibility \"b\" { interpret Caps_Lock { action = NoAction(); };\n"
                             " interpret.repeat = True; group 2 = Mod5; };\n");
    std::string log;
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());

    // With '+' b's Caps_Lock interpret replaces a's. Statements only one side holds are kept from
    // both.
    std::string override_ = round_trip(ctx.get(), keymap_text("", "", "include \"base(a)+base(b)\"", ""), &log);
    EXPECT_NE(override_.find("action = NoAction();"), std::string::npos) << override_;
    EXPECT_EQ(override_.find("LockMods"), std::string::npos);
    EXPECT_NE(override_.find("indicator \"Caps Lock\" {\n\t\tmodifiers = Lock;\n\t};"), std::string::npos);
    EXPECT_NE(override_.find("\tinterpret.repeat = True;\n"), std::string::npos);
    EXPECT_NE(override_.find("\tgroup 2 = Mod5;\n"), std::string::npos);

    // With '|' the interpret already there from a wins and b's is dropped.
    std::string augment = round_trip(ctx.get(), keymap_text("", "", "include \"base(a)|base(b)\"", ""), &log);
    EXPECT_NE(augment.find("action = LockMods(modifiers=Lock);"), std::string::npos) << augment;
    EXPECT_EQ(augment.find("NoAction"), std::string::npos);
}

TEST(TextFormat, KeycodeClashesFollowTheMergeMode)
{
    ScratchDir dir;
    // The two files clash twice: keycode 10 under two names, and name KEEP under two keycodes.
    dir.write("keycodes/a", "xkb_keycodes \"a\" { <OLD> = 10; <KEEP> = 11; };\n");
    dir.write("keycodes/b", "xkb_keycodes \"b\" { <NEW> = 10; <KEEP> = 12; };\n");
    std::string log;
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());

    Keymap over = from_text(ctx.get(), keymap_text("include \"a+b\"", "", "", ""));
    ASSERT_TRUE(over) << log;
    // Under override the new name takes keycode 10 and OLD disappears entirely. KEEP moves to 12
    // and leaves keycode 11 unnamed.
    EXPECT_STREQ(xkb_keymap_key_get_name(over.get(), 10), "NEW");
    EXPECT_EQ(xkb_keymap_key_by_name(over.get(), "OLD"), XKB_KEYCODE_INVALID);
    EXPECT_EQ(xkb_keymap_key_by_name(over.get(), "KEEP"), 12u);
    EXPECT_EQ(xkb_keymap_key_get_name(over.get(), 11), nullptr);

    Keymap aug = from_text(ctx.get(), keymap_text("include \"a|b\"", "", "", ""));
    ASSERT_TRUE(aug) << log;
    // Under augment the earlier definition wins on both clashes.
    EXPECT_STREQ(xkb_keymap_key_get_name(aug.get(), 10), "OLD");
    EXPECT_EQ(xkb_keymap_key_by_name(aug.get(), "KEEP"), 11u);
}

TEST(TextFormat, MissingTypesAreFilledInAndUnknownTypesFallBack)
{
    std::string log;
    Context ctx = make_context(&log);
    // The types section is empty. <A> gets no type; <B> names one that does not exist.
    std::string written = round_trip(
        ctx.get(), keymap_text("<A> = 9; <B> = 10;", "", "", "key <A> { [ a, A ] }; key <B> { type = \"NOPE\", [ x ] };"),
        &log);
    // The writer emits these four types although the input defines none.
    for (const char *type : {"\"ONE_LEVEL\"", "\"TWO_LEVEL\"", "\"ALPHABETIC\"", "\"KEYPAD\""})
        EXPECT_NE(written.find(std::string("type ") + type), std::string::npos) << type;
    // Lower- and upper-case letters on two levels make the key ALPHABETIC.
    EXPECT_NE(written.find("type[Group1] = \"ALPHABETIC\",\n\t\tsymbols[Group1] = [ a, A ]"), std::string::npos);
    // The unknown type is only warned about; the keymap still compiles.
    EXPECT_NE(log.find("unknown type \"NOPE\""), std::string::npos) << log;
}

TEST(TextFormat, QueriesOutsideTheKeymapAreHarmless)
{
    std::string log;
    Context ctx = make_context(&log);
    // The type's map sends Shift, Lock and Shift+Lock all to level 2. The DANGLING alias points at
    // a key that is never defined.
    Keymap km = from_text(ctx.get(), keymap_text("<A> = 9; alias <AL> = <A>; alias <DANGLING> = <NONE>;",
                                                 "virtual_modifiers LevelThree;"
                                                 "type \"T\" { modifiers = Shift+Lock; map[Shift] = 2; map[Lock] = 2;"
                                                 " map[Shift+Lock] = 2; };",
                                                 "", "key <A> { type = \"T\", [ a, A ] };"));
    ASSERT_TRUE(km) << log;
    EXPECT_EQ(xkb_keymap_key_by_name(km.get(), "AL"), 9u);
    EXPECT_EQ(xkb_keymap_key_by_name(km.get(), "DANGLING"), XKB_KEYCODE_INVALID);
    // LevelThree is the one virtual modifier, at index 8, the last; index 9 is out of range.
    EXPECT_EQ(xkb_keymap_num_mods(km.get()), 9u);
    EXPECT_STREQ(xkb_keymap_mod_get_name(km.get(), 8), "LevelThree");
    EXPECT_EQ(xkb_keymap_mod_get_name(km.get(), 9), nullptr);
    EXPECT_EQ(xkb_keymap_mod_get_index(km.get(), "Lock"), 1u);
    // No group name is defined, so even layout 0 has no name.
    EXPECT_EQ(xkb_keymap_layout_get_name(km.get(), 0), nullptr);
    EXPECT_EQ(xkb_keymap_layout_get_name(km.get(), 7), nullptr);

    // The mask buffer bounds the answer.
    xkb_mod_mask_t masks[2] = {0xdead, 0xdead};
    // Level index 1 is reached by three masks, but the count never exceeds the buffer size of 2.
    // The second call, with size 1, rewrites only masks[0].
    EXPECT_EQ(xkb_keymap_key_get_mods_for_level(km.get(), 9, 0, 1, masks, 3 - 1), 2u);
    EXPECT_EQ(xkb_keymap_key_get_mods_for_level(km.get(), 9, 0, 1, masks, 1), 1u);
    EXPECT_EQ(masks[0], 1u);
    EXPECT_EQ(masks[1], 2u);
    const xkb_keysym_t *syms = nullptr;
    // Layout 3 does not exist on the key, so the call finds no keysyms.
    EXPECT_EQ(xkb_keymap_key_get_syms_by_level(km.get(), 9, 3, 0, &syms), 0);
    EXPECT_EQ(syms, nullptr);
    // An out-of-range keycode gives 0 rather than failing.
    EXPECT_EQ(xkb_keymap_num_layouts_for_key(km.get(), 0xffffffffu), 0u);

    // A keymap keeps its context alive.
    xkb_keymap *held = xkb_keymap_ref(km.get());
    km.reset();
    ctx.reset();
    EXPECT_EQ(xkb_keymap_num_mods(held), 9u);
    xkb_keymap_unref(held);
}

TEST(TextFormat, ReadsFromAStream)
{
    std::string log;
    Context ctx = make_context(&log);
    std::string text = keymap_text("<A> = 9;", "", "", "key <A> { [ q ] };");
    FILE *file = tmpfile();
    ASSERT_NE(file, nullptr);
    fputs(text.c_str(), file);
    // Rewinding makes the read start at the text just written.
    rewind(file);
    Keymap km(xkb_keymap_new_from_file(ctx.get(), file, XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS));
    // The stream is closed right after compiling; the keymap does not keep using it.
    fclose(file);
    ASSERT_TRUE(km) << log;
    // 2 is no defined format value, so the call returns null and logs the value.
    EXPECT_EQ(xkb_keymap_new_from_string(ctx.get(), text.c_str(), static_cast<xkb_keymap_format>(2),
                                         XKB_KEYMAP_COMPILE_NO_FLAGS),
              nullptr);
    EXPECT_NE(log.find("unsupported keymap format 2"), std::string::npos);
}

TEST(TextFormat, MalformedRulesAreReported)
{
    ScratchDir dir;
    // In "bad" the header has one column but the rule line has two '=' signs. In "cont" a
    // backslash continues the header across lines.
    dir.write("rules/bad", "! model = keycodes\n  * = a = b\n");
    dir.write("rules/cont", "// continued lines\n! model = \\\n keycodes\n * = kc\n");
    std::string log;
    Context ctx = make_context(&log, XKB_CONTEXT_NO_DEFAULT_INCLUDES);
    xkb_context_include_path_append(ctx.get(), dir.path().c_str());
    // Fields are rules, model, layout, variant and options; only the rules file is named.
    xkb_rule_names bad{"bad", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(xkb_keymap_new_from_names(ctx.get(), &bad, XKB_KEYMAP_COMPILE_NO_FLAGS), nullptr);
    EXPECT_NE(log.find("rules/bad:2: rule does not match its header"), std::string::npos) << log;
    log.clear();
    xkb_rule_names cont{"cont", nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(xkb_keymap_new_from_names(ctx.get(), &cont, XKB_KEYMAP_COMPILE_NO_FLAGS), nullptr);
    // The model wildcard matched and gave keycodes, yet the file gives no types, so the compile
    // still fails.
    EXPECT_NE(log.find("give no types"), std::string::npos) << log; // keycodes matched
    xkb_rule_names path{"../rules/cont", nullptr, nullptr, nullptr, nullptr};
    // A rules name reaching out with "../" also yields no keymap.
    EXPECT_EQ(xkb_keymap_new_from_names(ctx.get(), &path, XKB_KEYMAP_COMPILE_NO_FLAGS), nullptr);
}

} // namespace
