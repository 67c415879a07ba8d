// The two keymap programs run as a user would run them: exit statuses,
// messages, usage texts and output formats.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// `status` stays -1 until the child has been waited for; `out` and `err` hold the full output.
struct Result {
    int status = -1;
    std::string out, err;
};

// Binary mode keeps the bytes as written, with no newline translation.
std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs the program with the given arguments and standard input; an
// include_path, when given, replaces the library's default directories;
// a stdin_path, when given, is opened as standard input instead, and a
// stdout_path as standard output.
Result run(const char *program, const std::vector<std::string> &args, const std::string &input = "",
           const char *include_path = nullptr, const char *stdin_path = nullptr,
           const char *stdout_path = nullptr)
{
    // Each run gets its own scratch directory with in, out and err files, which is removed before
    // returning.
    char dir_template[] = "/tmp/keymap-tools-test-XXXXXX";
    std::string dir = mkdtemp(dir_template);
    std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    // The temporary stream is flushed and closed at the end of this statement, so the child sees
    // the whole input.
    std::ofstream(in_path, std::ios::binary) << input;
    pid_t pid = fork();
    // The child sends descriptors 0, 1 and 2 to the files, so the program runs exactly as from a
    // shell with redirections.
    if (pid == 0) {
        int in = open(stdin_path ? stdin_path : in_path.c_str(), O_RDONLY);
        int out = open(stdout_path ? stdout_path : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        if (include_path)
            setenv("KEYWEAVE_INCLUDE_PATH", include_path, 1);
        else
            unsetenv("KEYWEAVE_INCLUDE_PATH");
        // Unset so that log output depends only on the program's own options.
        unsetenv("KEYWEAVE_LOG_LEVEL");
        // argv[0] is the program path itself, which is why the expected usage texts start with
        // COMPILE_KEYMAP or HOW_TO_TYPE.
        std::vector<char *> argv{const_cast<char *>(program)};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(program, argv.data());
        // _exit skips the atexit handlers and stdio buffers inherited from the test process when
        // execv fails; 127 marks that case.
        _exit(127);
    }
    Result r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // Death by a signal maps to 128 plus the signal number, so it never equals a real exit status
    // of 0 to 2.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    std::filesystem::remove_all(dir);
    return r;
}

Result compile_keymap(const std::vector<std::string> &args, const std::string &input = "",
                      const char *include_path = nullptr)
{
    // Standard input comes from `input`; standard output and standard error go to the scratch
    // files.
    return run(COMPILE_KEYMAP, args, input, include_path);
}

Result how_to_type(const std::vector<std::string> &args)
{
    return run(HOW_TO_TYPE, args);
}

// What --rmlvo prints when no names are given: the defaults, with an empty variant and options.
const std::string kRmlvoDefaults =
    "rules: \"evdev\"\nmodel: \"pc105\"\nlayout: \"us\"\nvariant: \"\"\noptions: \"\"\n";
// Column widths 8, 9, 8, 20 and 7 match how-to-type's printf formats.
const std::string kTableHeader =
    "KEYCODE  KEY NAME  LAYOUT   LAYOUT NAME          LEVEL#  MODIFIERS\n";

// ---- weavecli-compile-keymap ----

TEST(CompileKeymap, UsageTextAndStatuses)
{
    const std::string usage =
        std::string("Usage: ") + COMPILE_KEYMAP +
        " [OPTIONS]\n\nCompile the given RMLVO to a keymap and print it\n\nOptions:\n --verbose\n"
        "    Enable verbose debugging output\n --rmlvo\n"
        "    Print the full RMLVO with the defaults filled in for missing elements\n --from-xkb\n"
        "    Load the XKB file from stdin, ignore RMLVO options.\n --include\n"
        "    Add the given path to the include path list. This option is\n"
        "    order-dependent, include paths given first are searched first.\n"
        "    If an include path is given, the default include path list is\n"
        "    not used. Use --include-defaults to add the default include\n    paths\n"
        " --include-defaults\n    Add the default set of include directories.\n"
        "    This option is order-dependent, include paths given first\n    are searched first.\n\n"
        "XKB-specific options:\n --rules <rules>\n    The XKB ruleset (default: 'evdev')\n"
        " --model <model>\n    The XKB model (default: 'pc105')\n --layout <layout>\n"
        "    The XKB layout (default: 'us')\n --variant <variant>\n"
        "    The XKB layout variant (default: '<none>')\n --options <options>\n"
        "    The XKB options (default: '<none>')\n\n";
    // With no arguments the usage still goes to standard output, but the status is 2.
    Result none = compile_keymap({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, usage);
    for (const auto &help : {"-h", "--help"}) {
        Result r = compile_keymap({help});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, usage);
    }
    // An unknown long option, a missing argument and an unknown short option each give status 2
    // with the usage on standard output.
    for (const auto &args : std::vector<std::vector<std::string>>{{"--bogus"}, {"--rmlvo", "--layout"}, {"-x"}}) {
        Result r = compile_keymap(args);
        EXPECT_EQ(r.status, 2) << args[0];
        EXPECT_EQ(r.out, usage);
    }
}

TEST(CompileKeymap, RmlvoDefaultsAndTheVariantRule)
{
    Result plain = compile_keymap({"--rmlvo"});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, kRmlvoDefaults);

    // Words that are not options are ignored.
    EXPECT_EQ(compile_keymap({"stray", "--rmlvo", "words"}).out, kRmlvoDefaults);

    // Refused before anything is printed, so standard output stays empty.
    Result variant = compile_keymap({"--rmlvo", "--variant", "intl"});
    EXPECT_EQ(variant.status, 2);
    EXPECT_EQ(variant.err, "Error: a variant requires a layout\n");
    EXPECT_EQ(variant.out, "");
    // An empty layout counts as no layout, so the variant is refused here too.
    EXPECT_EQ(compile_keymap({"--rmlvo", "--layout", "", "--variant", "intl"}).status, 2);

    // An empty variant without a layout is accepted and dropped, which leaves the defaults.
    Result empty_variant = compile_keymap({"--rmlvo", "--variant", ""});
    EXPECT_EQ(empty_variant.status, 0);
    EXPECT_EQ(empty_variant.out, kRmlvoDefaults);

    // The second --layout replaces the first ("gb" wins over "de,fr"); the other strings are
    // printed exactly as given.
    Result all = compile_keymap({"--rmlvo", "--rules", "r", "--model", "m", "--layout", "de,fr", "--variant",
                                 ",nodeadkeys", "--options", "ctrl:nocaps", "--layout", "gb"});
    EXPECT_EQ(all.out, "rules: \"r\"\nmodel: \"m\"\nlayout: \"gb\"\nvariant: \",nodeadkeys\"\n"
                       "options: \"ctrl:nocaps\"\n");
}

TEST(CompileKeymap, LastOfRmlvoAndFromXkbWins)
{
    Result names = compile_keymap({"--layout", "de"});
    ASSERT_EQ(names.status, 0) << names.err;
    // Removes the extra newline that names mode adds, which gives the text stdin mode would print.
    std::string text = names.out.substr(0, names.out.size() - 1);

    // --from-xkb comes last, so standard input is compiled, and the printed keymap equals its
    // input.
    Result from_xkb = compile_keymap({"--rmlvo", "--from-xkb"}, text);
    EXPECT_EQ(from_xkb.status, 0) << from_xkb.err;
    EXPECT_EQ(from_xkb.out, text);

    // With the order reversed, --rmlvo wins and standard input is ignored.
    Result rmlvo = compile_keymap({"--from-xkb", "--rmlvo"}, text);
    EXPECT_EQ(rmlvo.status, 0);
    EXPECT_EQ(rmlvo.out, kRmlvoDefaults);
}

TEST(CompileKeymap, NamesModeAddsANewlineStdinModeDoesNot)
{
    Result names = compile_keymap({"--layout", "fr", "--variant", "nodeadkeys", "--options", "ctrl:swapcaps"});
    ASSERT_EQ(names.status, 0) << names.err;
    ASSERT_GE(names.out.size(), 4u);
    // The keymap text ends "};\n" and names mode adds one more newline.
    EXPECT_EQ(names.out.substr(names.out.size() - 4), "};\n\n");
    EXPECT_NE(names.out.find("name[Group1] = \"French (no dead keys)\";"), std::string::npos);

    std::string text = names.out.substr(0, names.out.size() - 1);
    // In stdin mode the RMLVO options are not used, even a layout that does not exist.
    Result stdin_mode = compile_keymap({"--from-xkb", "--layout", "ignored"}, text);
    EXPECT_EQ(stdin_mode.status, 0);
    EXPECT_EQ(stdin_mode.out, text);
}

TEST(CompileKeymap, FailuresReportedWithStatusOne)
{
    // The library's report is checked only for the file it failed to find.
    Result bad_names = compile_keymap({"--layout", "nosuchlayout"});
    EXPECT_EQ(bad_names.status, 1);
    EXPECT_EQ(bad_names.out, "");
    EXPECT_NE(bad_names.err.find("symbols/nosuchlayout"), std::string::npos) << bad_names.err;

    // Empty input gives no keymap and status 1.
    Result empty = compile_keymap({"--from-xkb"}, "");
    EXPECT_EQ(empty.status, 1);
    EXPECT_NE(empty.err.find("Couldn't create xkb keymap\n"), std::string::npos);
    EXPECT_EQ(empty.out, "");

    // Truncated text, binary garbage: an error with a message, never a crash.
    Result truncated = compile_keymap({"--from-xkb"}, "xkb_keymap {\nxkb_keycodes \"k\" {\n  <A> = 9;");
    EXPECT_EQ(truncated.status, 1);
    EXPECT_NE(truncated.err.find("(input file):3:"), std::string::npos) << truncated.err;
    // The length is given explicitly because the bytes contain nulls.
    Result garbage = compile_keymap({"--from-xkb"}, std::string("\x7f" "ELF\0\0\x01\x02", 8));
    EXPECT_EQ(garbage.status, 1);
    EXPECT_NE(garbage.err.find("Couldn't create xkb keymap\n"), std::string::npos);

    // A read error on standard input (here: a directory) stops before the
    // library sees a half-read stream.
    Result unreadable = run(COMPILE_KEYMAP, {"--from-xkb"}, "", nullptr, "/");
    EXPECT_EQ(unreadable.status, 1);
    EXPECT_EQ(unreadable.err, "Failed to read from stdin\n");
    EXPECT_EQ(unreadable.out, "");

    // A keymap that cannot be written out is a failure, not a success.
    Result full = run(COMPILE_KEYMAP, {"--layout", "us"}, "", nullptr, nullptr, "/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("Failed to write the output"), std::string::npos) << full.err;
    // Even the help text and --rmlvo output go through check_output, so both fail with the exact
    // strerror message.
    for (const auto &args : std::vector<std::vector<std::string>>{{"--help"}, {"--rmlvo"}}) {
        Result lost = run(COMPILE_KEYMAP, args, "", nullptr, nullptr, "/dev/full");
        EXPECT_EQ(lost.status, 1) << args[0];
        EXPECT_EQ(lost.err, "Failed to write the output: No space left on device\n") << args[0];
    }
}

// Exactly 64 include entries are accepted; one more of either kind is refused with status 2.
TEST(CompileKeymap, IncludeListLimitIs64)
{
    std::vector<std::string> args{"--rmlvo"};
    // Each pass appends the pair "--include", "/tmp".
    for (int i = 0; i < 64; i++)
        args.insert(args.end(), {"--include", "/tmp"});
    Result at_limit = compile_keymap(args);
    EXPECT_EQ(at_limit.status, 0);
    EXPECT_EQ(at_limit.out, kRmlvoDefaults);

    for (const auto &extra : std::vector<std::vector<std::string>>{{"--include", "/tmp"}, {"--include-defaults"}}) {
        std::vector<std::string> over = args;
        over.insert(over.end(), extra.begin(), extra.end());
        Result r = compile_keymap(over);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: too many includes\n");
        EXPECT_EQ(r.out, "");
    }
}

TEST(CompileKeymap, IncludeOrderAndDefaults)
{
    auto scratch = [] {
        // Each call makes a fresh, empty directory.
        char templ[] = "/tmp/keymap-tools-include-XXXXXX";
        return std::string(mkdtemp(templ));
    };
    std::string a = scratch(), b = scratch(), defaults = scratch();

    // Picks the directories out of the verbose log lines that contain the marker, in the order
    // they were logged.
    auto searched = [](const std::string &log) {
        std::vector<std::string> dirs;
        std::istringstream in(log);
        const std::string marker = "include path added: ";
        for (std::string line; std::getline(in, line);)
            if (auto at = line.find(marker); at != std::string::npos)
                dirs.push_back(line.substr(at + marker.size()));
        return dirs;
    };
    // The `defaults` directory goes in through the include_path argument and stands for the
    // default paths. The list must come out as a, defaults, b, which is command-line order.
    Result ordered = compile_keymap({"--verbose", "--rmlvo", "--include", a, "--include-defaults", "--include", b},
                                    "", defaults.c_str());
    EXPECT_EQ(ordered.status, 0);
    EXPECT_EQ(searched(ordered.err), (std::vector<std::string>{a, defaults, b}));

    // An explicit include without --include-defaults leaves the defaults out entirely.
    Result only_a = compile_keymap({"--verbose", "--rmlvo", "--include", a}, "", defaults.c_str());
    EXPECT_EQ(searched(only_a.err), std::vector<std::string>{a});
    Result none = compile_keymap({"--verbose", "--rmlvo"}, "", defaults.c_str());
    EXPECT_EQ(searched(none.err), std::vector<std::string>{defaults});
    // A path spelled like the marker stands for the defaults too.
    Result marker = compile_keymap({"--verbose", "--rmlvo", "--include", "__defaults__"}, "", defaults.c_str());
    EXPECT_EQ(searched(marker.err), std::vector<std::string>{defaults});

    // Without the defaults the shipped data is out of reach.
    Result no_data = compile_keymap({"--include", a});
    EXPECT_EQ(no_data.status, 1);
    EXPECT_EQ(no_data.out, "");
    EXPECT_EQ(compile_keymap({"--include", a, "--include-defaults", "--layout", "gb"}).status, 0);

    for (const auto &d : {a, b, defaults})
        std::filesystem::remove_all(d);
}

// ---- weavecli-how-to-type ----

TEST(HowToType, CodePointForms)
{
    // 'a' sits on keycode 38 (AC01) at level 1 with no modifier, shown as "[ ]".
    Result hex = how_to_type({"0x61"});
    ASSERT_EQ(hex.status, 0) << hex.err;
    EXPECT_EQ(hex.out, "keysym: a (0x61)\n" + kTableHeader +
                           "38       AC01      1        English (US)         1       [ ]\n");
    // Decimal, octal and trailing-junk forms all parse to 97.
    for (const char *form : {"97", "0141", "97abc"}) {
        Result r = how_to_type({form});
        EXPECT_EQ(r.status, 0) << form;
        EXPECT_EQ(r.out, hex.out) << form;
    }
}

TEST(HowToType, UsageErrors)
{
    const std::string usage = std::string("Usage: ") + HOW_TO_TYPE +
                              " [--rules <rules>] [--model <model>] [--layout <layout>] [--variant <variant>]"
                              " [--options <options>] <unicode codepoint>\n";
    // Out of range, negative, two arguments, none, no digits, unknown option, missing argument and
    // overflow each give status 2.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"0x110000"}, {"-1"}, {"97", "98"}, {}, {"abc"}, {"--bogus", "97"}, {"97", "--layout"},
             {"99999999999999999999999"}}) {
        Result r = how_to_type(args);
        EXPECT_EQ(r.status, 2) << (args.empty() ? "" : args[0]);
        // getopt may say what was wrong first; the usage text ends it.
        ASSERT_GE(r.err.size(), usage.size());
        EXPECT_EQ(r.err.substr(r.err.size() - usage.size()), usage);
        EXPECT_EQ(r.out, "");
    }
    Result help = how_to_type({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, usage);
    // 0x10FFFF passes the inclusive range check, then fails at conversion with status 1.
    EXPECT_EQ(how_to_type({"0x10FFFF"}).status, 1); // in range, but a non-character
}

TEST(HowToType, ModifierRowsPerLevel)
{
    // Level 2 is reached with either Shift or Lock, so it gets two rows, one per mask.
    Result upper = how_to_type({"0x41"});
    ASSERT_EQ(upper.status, 0) << upper.err;
    EXPECT_EQ(upper.out, "keysym: A (0x41)\n" + kTableHeader +
                             "38       AC01      1        English (US)         2       [ Shift ]\n"
                             "38       AC01      1        English (US)         2       [ Lock ]\n");

    Result umlaut = how_to_type({"--layout", "de", "0xfc"});
    ASSERT_EQ(umlaut.status, 0) << umlaut.err;
    EXPECT_EQ(umlaut.out, "keysym: udiaeresis (0xfc)\n" + kTableHeader +
                              "34       AD11      1        German               1       [ ]\n");

    // Second layout, fourth level, and a Unicode keysym.
    Result euro = how_to_type({"--layout", "us,de", "0x20ac"});
    ASSERT_EQ(euro.status, 0) << euro.err;
    // The second layout is printed as 2. The euro sign maps to the Unicode keysym 0x10020ac, and
    // each of levels 3 and 4 has two masks.
    EXPECT_EQ(euro.out, "keysym: EuroSign (0x10020ac)\n" + kTableHeader +
                            "26       AD03      2        German               3       [ LevelThree ]\n"
                            "26       AD03      2        German               3       [ Lock LevelThree ]\n"
                            "26       AD03      2        German               4       [ Shift LevelThree ]\n"
                            "26       AD03      2        German               4       [ Shift Lock LevelThree ]\n");
}

TEST(HowToType, NothingTypesTheCharacter)
{
    // No key types this character, so only the header is printed, with status 0.
    Result smiley = how_to_type({"0x263a"});
    EXPECT_EQ(smiley.status, 0);
    EXPECT_EQ(smiley.out, "keysym: U263A (0x100263a)\n" + kTableHeader);

    // The last of repeated options wins: us has no u-umlaut.
    Result last = how_to_type({"--layout", "de", "--layout", "us", "0xfc"});
    EXPECT_EQ(last.status, 0);
    EXPECT_EQ(last.out, "keysym: udiaeresis (0xfc)\n" + kTableHeader);
}

TEST(HowToType, OutputThatCannotBeWrittenIsAFailure)
{
    // Normal output, an empty table and the help text all fail against /dev/full with status 1.
    for (const auto &args : std::vector<std::vector<std::string>>{{"0x41"}, {"0x263a"}, {"--help"}}) {
        Result r = run(HOW_TO_TYPE, args, "", nullptr, nullptr, "/dev/full");
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "Failed to write the output: No space left on device\n") << args[0];
    }
    // Failures keep their own status and message; there was nothing to write.
    Result failed = run(HOW_TO_TYPE, {"0"}, "", nullptr, nullptr, "/dev/full");
    // Nothing was printed to standard output, so check_output adds no message of its own.
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "Failed to convert codepoint to keysym\n");
}

TEST(HowToType, LibraryFailures)
{
    // Code points without a keysym fail before a keymap is built, leaving standard output empty.
    for (const char *cp : {"0", "0xd800", "0x85"}) {
        Result r = how_to_type({cp});
        EXPECT_EQ(r.status, 1) << cp;
        EXPECT_EQ(r.err, "Failed to convert codepoint to keysym\n") << cp;
        EXPECT_EQ(r.out, "");
    }
    // A layout that does not exist fails at keymap creation with status 1.
    Result bad = how_to_type({"--layout", "nosuchlayout", "97"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("Failed to create XKB keymap\n"), std::string::npos);
    EXPECT_EQ(bad.out, "");
}

} // namespace

// Both tools tell the suite's version, and nothing else, with status 0.
TEST(KeymapTools, VersionOfTheSuite)
{
    // The version line is the whole of standard output.
    Result compile = compile_keymap({"--version"});
    EXPECT_EQ(compile.status, 0);
    EXPECT_EQ(compile.out, std::string("weavecli-compile-keymap (korvan suite) ") + KORVAN_SUITE_VERSION + "\n");
    Result type = how_to_type({"--version"});
    EXPECT_EQ(type.status, 0);
    EXPECT_EQ(type.out, std::string("weavecli-how-to-type (korvan suite) ") + KORVAN_SUITE_VERSION + "\n");
}
