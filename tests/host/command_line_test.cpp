/*
 * Checks how command line arguments become settings, messages and an exit status. Cases about
 * output and exit status run the built binary through the shell with runProgram, which hands back
 * its status, stdout and stderr; cases that yield a usable Config call the parser inside the test
 * process with readArgs. The last group feeds the help line formatter directly, with word lengths
 * chosen around its column limits.
 */
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "credits.hpp"
#include "ovra_plugin.hpp"
#include "temp_dir.hpp"

using testing::ElementsAre;
using testing::EndsWith;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::Pair;
using testing::StartsWith;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string Program = WANDELCROFT_PROGRAM_PATH;

struct ProgramRun {
    int status;
    std::string out;
    std::string err;
};

// Inside single quotes the shell leaves everything as it is, so only the quote itself needs work:
// it closes the string, adds an escaped quote and opens it again, turning it's into 'it'\''s'. An
// empty argument becomes '' and so still reaches the program.
std::string shellQuote(const std::string& arg) {
    std::string ret = "'";
    for(char c : arg) {
        ret += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return ret + "'";
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

ProgramRun runProgram(const std::vector<std::string>& args) {
    TempDir dir;
    std::string command = shellQuote(Program);
    for(const std::string& arg : args) {
        command += " " + shellQuote(arg);
    }
    // Both streams go to files, because std::system returns only a wait status and not the output.
    command += " >" + shellQuote((dir.path() / "out").string()) + " 2>" + shellQuote((dir.path() / "err").string());
    int status = std::system(command.c_str());
    // The wait status has to be unpacked to get the exit code; -1 stands for an end other than a
    // normal exit. Braced initialisers are evaluated from left to right, and both files are read
    // before they are removed below.
    ProgramRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(dir.path() / "out"), readFile(dir.path() / "err")};
    std::filesystem::remove(dir.path() / "out");
    std::filesystem::remove(dir.path() / "err");
    return run;
}

std::shared_ptr<Config> readArgs(std::vector<std::string> args) {
    // The program name goes in before any pointer is taken, since inserting moves the strings and
    // would leave earlier pointers dangling.
    args.insert(args.begin(), "wandelcroft");
    std::vector<char*> argv;
    for(std::string& arg : args) {
        argv.push_back(arg.data());
    }
    // argv ends with a null pointer that argc does not count, so without options argc is 1 and
    // argv holds two entries.
    argv.push_back(nullptr);
    return Config::readUTF8((int)args.size(), argv.data());
}

// Program must stay defined above these: globals in one source file are initialised in order of
// definition.
const std::string TryHelp = "Try '" + Program + " --help' for list of supported options\n";
const std::string SeeHelp = "See '" + Program + " --help' for more information\n";

}

struct CommandLineErrorCase {
    std::vector<std::string> args;
    std::string expectedErr;
};

// GoogleTest finds PrintTo by argument type and uses it to show the parameter in its messages.
void PrintTo(const CommandLineErrorCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.args);
}

class CommandLineError : public testing::TestWithParam<CommandLineErrorCase> {};

TEST_P(CommandLineError, PrintsItsLinesAndExitsWithStatus1) {
    ProgramRun run = runProgram(GetParam().args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, GetParam().expectedErr);
}

// Names are case-sensitive, need two dashes and, after --ovra-opt-, at least one more character.
// --help refuses a value, and a bad value is reported even when --help comes first. Giving an
// option twice fails even if both values agree, and that message has no pointer to the help after
// it.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineError, testing::Values(
    CommandLineErrorCase{{"--window-limit"}, "ERROR: Value missing for option --window-limit\n" + TryHelp},
    CommandLineErrorCase{{"--WINDOW-LIMIT=10"}, "ERROR: Unrecognized option '--WINDOW-LIMIT=10'\n" + TryHelp},
    CommandLineErrorCase{{"--help=yes"}, "ERROR: Unrecognized option '--help=yes'\n" + TryHelp},
    CommandLineErrorCase{{"-window-limit=3"}, "ERROR: Unrecognized option '-window-limit=3'\n" + TryHelp},
    CommandLineErrorCase{{""}, "ERROR: Unrecognized option ''\n" + TryHelp},
    CommandLineErrorCase{{"--"}, "ERROR: Unrecognized option '--'\n" + TryHelp},
    CommandLineErrorCase{{"--=5"}, "ERROR: Unrecognized option '--=5'\n" + TryHelp},
    CommandLineErrorCase{{"--ovra-opt-=5"}, "ERROR: Unrecognized option '--ovra-opt-=5'\n" + TryHelp},
    CommandLineErrorCase{{"--window-limit=0"}, "ERROR: Invalid value '0' given for option --window-limit\n" + SeeHelp},
    CommandLineErrorCase{{"--help", "--window-limit=0"}, "ERROR: Invalid value '0' given for option --window-limit\n" + SeeHelp},
    CommandLineErrorCase{{"--start-page=a", "--start-page=a"}, "ERROR: Option --start-page specified multiple times\n"},
    CommandLineErrorCase{{"--ovra-opt-x=1", "--ovra-opt-x=2"}, "ERROR: Option --ovra-opt-x specified multiple times\n"}
));

TEST(CommandLine, NoOptions_AllDefaults) {
    std::shared_ptr<Config> config = readArgs({});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->ovraPlugin, "libambertallow.so");
    EXPECT_EQ(config->windowLimit, 32);
    EXPECT_TRUE(config->ovraPluginOptions.empty());
}

TEST(CommandLine, PluginOptions_KeptInOrderWithoutThePrefix) {
    // The name ends at the first equals sign: --ovra-opt-a=x=y gives a with x=y, and --ovra-opt-x=
    // gives x with an empty value, which counts as given. The order is that of the command line,
    // so b stays ahead of a, and the host option in between is not in the list.
    std::shared_ptr<Config> config = readArgs({"--ovra-opt-b=2", "--window-limit=5", "--ovra-opt-a=x=y", "--ovra-opt-x="});
    ASSERT_TRUE(config);
    EXPECT_THAT(config->ovraPluginOptions, ElementsAre(Pair("b", "2"), Pair("a", "x=y"), Pair("x", "")));
    EXPECT_EQ(config->windowLimit, 5);
}

TEST(CommandLine, ValueWithEqualsSigns_OnlyTheFirstEndsTheName) {
    std::shared_ptr<Config> config = readArgs({"--start-page=http://a.example/?b=c=d"});
    ASSERT_TRUE(config);
    EXPECT_EQ(config->startPage, "http://a.example/?b=c=d");
}

TEST(CommandLine, DeprecatedAlias_WarnsAndBecomesThePluginOption) {
    CaptureStderr();
    std::shared_ptr<Config> config = readArgs({"--default-quality=50"});
    // The capture ends here, before the ASSERT below can leave the test early. MatchesRegex has to
    // cover the whole text, so output before or after the warning would fail.
    EXPECT_THAT(GetCapturedStderr(), MatchesRegex(
        "WARNING @ [^ ]+:[0-9]+ -- The command line option --default-quality is a deprecated alias for --ovra-opt-default-quality\n"));
    ASSERT_TRUE(config);
    EXPECT_THAT(config->ovraPluginOptions, ElementsAre(Pair("default-quality", "50")));
}

TEST(CommandLine, AliasAndItsReplacement_AreTheSameOptionGivenTwice) {
    // The alias counts as its replacement when duplicates are looked for, which is why the error
    // names the --ovra-opt- form although that was typed only once.
    ProgramRun run = runProgram({"--http-auth=a:b", "--ovra-opt-http-auth=a:b"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.err, HasSubstr("-- The command line option --http-auth is a deprecated alias for --ovra-opt-http-auth\n"));
    EXPECT_THAT(run.err, EndsWith("\nERROR: Option --ovra-opt-http-auth specified multiple times\n"));
}

TEST(CommandLine, WideArguments_AreReadAsUTF8) {
    std::vector<std::wstring> args = {L"wandelcroft", L"--start-page=http://\u00fc.example/"};
    std::vector<wchar_t*> argv = {args[0].data(), args[1].data(), nullptr};
    std::shared_ptr<Config> config = Config::read(2, argv.data());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->startPage, "http://\xc3\xbc.example/");
}

TEST(CommandLine, Version_NamesTheEngineAndThePluginFoundNextToTheProgram) {
    ProgramRun run = runProgram({"--version"});
    // Status 1 is expected for --version, --credits and --help as well, so the status alone does
    // not tell them from an error.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
        "Wandelcroft 0.9.9.0, built with " + engineVersionText() + "\n"
        "Ovra plugin libambertallow.so: Ambertallow 0.9.9.0\n"
        "For copyright information, use --credits\n");
    EXPECT_THAT(engineVersionText(), MatchesRegex("the Wandelcroft engine layer over (Debian's Chromium [0-9.]+|Chromium \\(version unknown\\))"));
}

struct UnusablePluginCase {
    std::string plugin;
    std::string expectedError;
};

void PrintTo(const UnusablePluginCase& c, std::ostream* os) {
    *os << c.plugin;
}

class CommandLineUnusablePlugin : public testing::TestWithParam<UnusablePluginCase> {};

TEST_P(CommandLineUnusablePlugin, VersionLeavesOutThePluginLineAndLogsWhy) {
    ProgramRun run = runProgram({"--ovra-plugin=" + GetParam().plugin, "--version"});
    EXPECT_EQ(run.status, 1);
    // An unusable plugin does not stop --version: the host's lines still go to stdout, and the
    // reason for the absent plugin line goes to stderr.
    EXPECT_EQ(run.out, "Wandelcroft 0.9.9.0, built with " + engineVersionText() + "\nFor copyright information, use --credits\n");
    EXPECT_THAT(run.err, MatchesRegex("ERROR @ [^ ]+ -- .*\n"));
    EXPECT_THAT(run.err, HasSubstr(GetParam().expectedError));
}

// One case each for three stages of loading: opening the library, finding a required symbol, and
// agreeing on the API version.
INSTANTIATE_TEST_SUITE_P(Cases, CommandLineUnusablePlugin, testing::Values(
    UnusablePluginCase{"libmissing.so", "-- Loading ovra plugin library 'libmissing.so' failed: libmissing.so: cannot open shared object file"},
    UnusablePluginCase{TEST_PLUGIN_WITHOUT_FREE_PATH, "-- Loading symbol 'ovraPluginAPI_free' from ovra plugin " TEST_PLUGIN_WITHOUT_FREE_PATH " failed: "},
    UnusablePluginCase{TEST_PLUGIN_REFUSES_VERSION_PATH, "-- Ovra plugin " TEST_PLUGIN_REFUSES_VERSION_PATH " does not support API version 2000000\n"}
));

TEST(CommandLine, Credits_HostTextThenThePluginsUnderRulesOfTheHeadingsLength) {
    // With --help and --credits together only the credits are printed.
    ProgramRun run = runProgram({"--help", "--credits"});
    std::string pluginCredits = OvraPlugin::load(AMBERTALLOW_PLUGIN_PATH)->getCreditsString();
    // The heading "Credits for ovra plugin libambertallow.so:" has 42 characters: 24 up to the
    // file name, 17 for the name and 1 for the colon.
    std::string rule(42, '-');
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
        "------------------------\nCredits for Wandelcroft:\n------------------------\n\n" + creditsText +
        "\n" + rule + "\nCredits for ovra plugin libambertallow.so:\n" + rule + "\n\n" + pluginCredits + "\n");
}

TEST(CommandLine, Help_ListsSortedHostOptionsThenThePluginsWrappedAtColumn100) {
    ProgramRun run = runProgram({"--version", "--help"});
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, StartsWith("USAGE: " + Program + " [OPTION]...\n\nSupported options:\n"
        "  --block-file-scheme=YES/NO            if enabled, attempts"));
    EXPECT_THAT(run.out, HasSubstr(
        "  --credits                             show copyright information and exit\n"
        "  --data-dir=PATH                       absolute path"));
    EXPECT_THAT(run.out, HasSubstr(
        "  --window-limit=COUNT                  maximum number of browser windows that can be open at the\n"
        "                                          same time [default: 32]\n"
        "\nSupported options for the ovra plugin 'libambertallow.so' selected by --ovra-plugin:\n"
        "  --ovra-opt-default-quality=QUALITY    initial image quality"));
    // The name and its values fill 44 columns, past the description's column 40, so a single space
    // follows in place of padding.
    EXPECT_THAT(run.out, HasSubstr("\n  --show-soft-navigation-buttons=YES/NO/AUTO if enabled,"));
    EXPECT_THAT(run.out, EndsWith(
        "  --ovra-opt-quality-selector=YES/NO    make image quality adjustable using a quality selector\n"
        "                                          widget [default: yes]\n"));
}

TEST(CommandLine, HelpWithMissingPlugin_StopsAfterThePluginHeading) {
    ProgramRun run = runProgram({"--help", "--ovra-plugin=libmissing.so"});
    EXPECT_EQ(run.status, 1);
    // The host's options still come out in full when the plugin cannot be loaded; EndsWith shows
    // that nothing follows the plugin's heading.
    EXPECT_THAT(run.out, EndsWith("  --window-limit=COUNT                  maximum number of browser windows that can be open at the\n"
        "                                          same time [default: 32]\n"
        "\nSupported options for the ovra plugin 'libmissing.so' selected by --ovra-plugin:\n"));
    EXPECT_THAT(run.err, HasSubstr("-- Loading ovra plugin library 'libmissing.so' failed: "));
}

struct HelpLineCase {
    std::string name;
    std::string valSpec;
    std::string desc;
    std::string expected;
};

void PrintTo(const HelpLineCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.desc);
}

class FormatOptionHelpLine : public testing::TestWithParam<HelpLineCase> {};

TEST_P(FormatOptionHelpLine, PadsToColumn40AndWrapsBeforeColumn100) {
    EXPECT_EQ(formatOptionHelpLine(GetParam().name, GetParam().valSpec, GetParam().desc, "d"), GetParam().expected);
}

// Continuation lines start two columns deeper than the description: 40 plus 2.
const std::string Indent(42, ' ');

// An option text of 39 characters still gets one space and meets column 40. With 54 letters the
// line is 40 + 54 + 2 + 4 = 100 long and stays whole; 58 letters push [d] down, since 40 + 58 + 2
// is already 100; 59 push y down as well. No word is split: 70 letters after x stay on that line
// and overrun it, while after 59 letters they move to a line of their own.
INSTANTIATE_TEST_SUITE_P(Cases, FormatOptionHelpLine, testing::Values(
    HelpLineCase{"a", "B", "text", "  --a=B" + std::string(33, ' ') + "text [d]"},
    HelpLineCase{"a", "", "", "  --a=" + std::string(34, ' ') + " [d]"},
    HelpLineCase{std::string(33, 'n'), "V", "x", "  --" + std::string(33, 'n') + "=V x [d]"},
    HelpLineCase{"a", "B", std::string(54, 'w') + " y", "  --a=B" + std::string(33, ' ') + std::string(54, 'w') + " y [d]"},
    HelpLineCase{"a", "B", std::string(58, 'w') + " y", "  --a=B" + std::string(33, ' ') + std::string(58, 'w') + " y\n" + Indent + "[d]"},
    HelpLineCase{"a", "B", std::string(59, 'w') + " y", "  --a=B" + std::string(33, ' ') + std::string(59, 'w') + "\n" + Indent + "y [d]"},
    HelpLineCase{"a", "B", "x " + std::string(70, 'w') + " z", "  --a=B" + std::string(33, ' ') + "x " + std::string(70, 'w') + "\n" + Indent + "z [d]"},
    HelpLineCase{"a", "B", std::string(59, 'w') + " " + std::string(70, 'v') + " z", "  --a=B" + std::string(33, ' ') + std::string(59, 'w') + "\n" + Indent + std::string(70, 'v') + "\n" + Indent + "z [d]"}
));
