// The command-line parser of tavomgr: global flags before the command
// name, then the command's own flags and arguments in any order ("--" ends
// the flags). Both "-t 5" and "-t=5" (and the long forms) are accepted;
// one-letter switches combine ("-jf").
#include "credmgr/Commands.h"

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "credmgr/CredStore.h"
#include "credmgr/Import.h"
#include "credmgr/Listing.h"
#include "credmgr/Pairing.h"
#include "credmgr/Platform.h"
#include "credmgr/Proxy.h"
#include "credmgr/Text.h"
#include "credmgr/Upgrade.h"

namespace tavo::credmgr {

namespace {

// Decides how ReadFlag treats a flag: a Switch takes no separate argument, Text keeps its value as
// given, and an Integer must read as a decimal number but is still stored as text.
enum class FlagKind { Switch, Text, Integer };

// One accepted flag. Its long name is also the key under which ReadFlag stores the value,
// whichever spelling the user chose, so renaming a flag means changing the lookups in RunTavomgr
// too.
struct Flag {
  const char* name;
  char letter;  // 0: none
  FlagKind kind;
  std::string help;
};

using Action = std::function<Outcome(const CommandContext&, Options&)>;

// One entry of the command table, used both for finding and running the command and for printing
// its help. A hidden command is left out of the general list but can still be run and has its own
// help page.
struct Command {
  const char* name;
  std::vector<const char*> aliases;
  const char* usage;
  const char* argsText;
  std::string description;
  std::vector<Flag> flags;
  Action action;
  bool hidden = false;
};

// Builds the table that drives parsing, help and dispatch. Adding a command needs only a new entry
// here, unless it brings a flag whose value has to reach Options, which RunTavomgr fills by flag
// name.
std::vector<Command> GetCLICommands() {
  // A std::string, because the table joins it to literals with "+", which does not work between
  // two character pointers.
  const std::string product = kProductName;
  const Flag force{"force", 'f', FlagKind::Switch, "creates new pairings replacing any existing ones"};
  const Flag billing{"billing", 'b', FlagKind::Text, "sets a billing project ID (for Google Storage only)"};
  return {
      {"detectfeatures", {}, "detects available features of an s3-compatible object storage provider",
       "[URI] [credentials file name | path to credentials file]",
       "Some S3-compatible providers don't implement the full array of S3 features. This command performsa detection "
       "routine to check which features are supported and their respective limits.",
       {{"maxchunksize", 0, FlagKind::Integer,
         "overrides the maximum multipart upload chunk size to detect (default: " + std::to_string(200) + "MB)"},
        {"searchiters", 0, FlagKind::Integer,
         "overrides how many iterations of a binary search to perform to find minimum chunk size(default: " +
             std::to_string(3) + " iterations)"}},
       DetectFeaturesAction, true},
      {"import", {}, "Imports a credential file for accessing a remote bucket/container", "[credential file]",
       "Specify a credential file that " + product +
           " will use to access remote cloud services such as Amazon S3, Google Storage and Azure",
       {force, billing, {"concurrency", 't', FlagKind::Integer, "sets the maximum number of concurrent import workers"}},
       ImportAction},
      {"purge", {}, "Purges a credential file from Lumavault credentials manager's credentials store",
       "[credential file]",
       "Removes a credential file that " + product +
           " uses to access remote cloud services such as Amazon S3, Google Storage and Azure",
       {}, PurgeAction},
      {"pair", {"link"}, "Specifies what credentials to use when accessing a remote URI",
       "[URI] [optional: \"public\" or Shared Access Signature (az) or credential file (s3, gs)]",
       "Links a remote URI with specific credentials. If the keyword public is provided the remote URI will be added\n"
       "   into " + product + "s credentials store as a public access bucket. Credential file must already be "
       "imported into " + product + "'s credentials store. Only exception\n   when pairing an az URI with a Shared "
       "access Signature (SAS). When second argument is left blank then a list\n   of the available credentials is "
       "printed for selection.",
       {{"force", 'f', FlagKind::Switch, "always creates new pairing replacing any existing one"}, billing}, PairAction},
      {"unpair", {"unlink"}, "Disengages the specified remote URI from a credential file/SAS", "[optional: URI]",
       "Unlinks a remote URI from a specific credential file/SAS. The URI must exist inside " + product +
           "'s credentials store. If no URI is provided\n    then a selection list is printed to stdout.",
       {}, UnpairAction},
      {"list", {"ls"}, "Displays imported credential files and pairings",
       "[optional: entries] [optional: filtering (s3 | gs | az)]",
       "Available entries to list\n     - pairings: Displays all active pairings between buckets and imported "
       "credential files.\n     - creds: Displays all imported credentials files.\n   Combine multiple filters using "
       "commas, but no spaces. For example 'list pairings s3,gz' will display all paired buckets in S3 and Google "
       "Storage.",
       {}, ListAction},
      {"setposix", {}, "Set bucket POSIX mode",
       "[URI] [true/false/permissive/metadata/permissive-with-metadata/unset]",
       "Sets whether a bucket should have POSIX mode enabled or disabled. Once set, this setting takes precedence "
       "over the TAVO_POSIX environment variable or the `--posix` flag for controlling POSIX mode. \n   When called "
       "with metadata option, tavo will also write posix values as object metadata in addition to enabling the "
       "POSIX mode.\nTo allow using TAVO_POSIX env var or the `--posix` flag to control POSIX mode again, use "
       "`unset` to remove the POSIX mode tag from the bucket/storage.",
       {}, SetPosixAction},
      {"info", {"inf"}, "Displays information on remote URI", "[URI]",
       "Information about remote URI that exists inside " + product +
           "'s credentials store. If the URI is not paired no information is available.",
       {}, InfoAction},
      {"billing", {"bill", "$"}, "Displays billing information on pairings of 'requester pays' buckets",
       "<no additional arguments>", "Currently only Amazon S3 and Google Storage support 'requester pays' buckets.",
       {}, BillingAction},
      {"upgrade", {}, "Upgrades internal credentials store if required.", "<no additional arguments>",
       "Performs the necessary updates to the internal persistent credentials store that had remained unchanged "
       "across SW updates.",
       {}, UpgradeAction},
  };
}

// Flags accepted before the command name. "help" and "version" are not in this list: RunTavomgr
// adds them for parsing and PrintGeneralHelp prints their lines itself, so a change to either has
// to be made in both places.
std::vector<Flag> GlobalFlags() {
  return {{"json", 'j', FlagKind::Switch, "Enables JSON output"},
          {"color", 'c', FlagKind::Switch, "enables color in output"},
          {"interactive", 'i', FlagKind::Switch, "asks for permission to replace entries and pairings"},
          {"force", 'f', FlagKind::Switch, "creates new pairings replacing any existing ones"},
          {"billing", 'b', FlagKind::Text, "sets a billing project ID (for Google Storage only)"},
          {"progress", 'p', FlagKind::Switch, "prints progress of the request"}};
}

// Pads the names to 24 columns so the help texts line up: "--billing, -b value" has 19 characters
// and gets five more spaces. Longer names push the help text right, and a line beyond the buffer
// is cut, not overrun.
std::string FlagLine(const Flag& f) {
  std::string names = "--" + std::string(f.name);
  if (f.letter) names += ", -" + std::string(1, f.letter);
  if (f.kind != FlagKind::Switch) names += " value";
  char buf[512];
  std::snprintf(buf, sizeof buf, "   %-24s %s\n", names.c_str(), f.help.c_str());
  return buf;
}

void PrintGeneralHelp(const std::vector<Command>& commands) {
  std::string out = "NAME:\n   Lumavault credentials manager - Utility that manages user's credentials for cloud "
                    "storage services\n\nUSAGE:\n   tavo creds [global options] command [command options] "
                    "[arguments...]\n\nVERSION:\n   " + std::string(kProductVersion) + "\n\nCOMMANDS:\n";
  char buf[512];
  for (const Command& c : commands) {
    if (c.hidden) continue;
    std::string names = c.name;
    for (const char* a : c.aliases) names += ", " + std::string(a);
    std::snprintf(buf, sizeof buf, "   %-18s %s\n", names.c_str(), c.usage);
    out += buf;
  }
  std::snprintf(buf, sizeof buf, "   %-18s %s\n", "help, h", "Shows a list of commands or help for one command");
  out += buf;
  out += "\nGLOBAL OPTIONS:\n";
  for (const Flag& f : GlobalFlags()) out += FlagLine(f);
  out += FlagLine({"help", 'h', FlagKind::Switch, "show help"});
  out += FlagLine({"version", 'v', FlagKind::Switch, "print the version"});
  std::fputs(out.c_str(), stdout);
}

void PrintCommandHelp(const Command& c) {
  std::string out = "NAME:\n   tavo creds " + std::string(c.name) + " - " + c.usage + "\n\nUSAGE:\n   tavo creds " +
                    c.name + " [command options] " + c.argsText + "\n\nDESCRIPTION:\n   " + c.description + "\n";
  if (!c.flags.empty()) {
    out += "\nOPTIONS:\n";
    for (const Flag& f : c.flags) out += FlagLine(f);
  }
  std::fputs(out.c_str(), stdout);
}

// Looks up a command by its name or an alias, with exact case. The result points into commands, so
// that vector must outlive it and stay unchanged; null means no match.
const Command* FindCommand(const std::vector<Command>& commands, const std::string& name) {
  for (const Command& c : commands) {
    if (name == c.name) return &c;
    for (const char* a : c.aliases)
      if (name == a) return &c;
  }
  return nullptr;
}

// Matches by one-letter form or by long name, as letter says. A flag whose letter is 0 can be
// reached only by its long name. The pointer returned refers to an element of flags and is valid
// only while that vector is unchanged.
const Flag* FindFlag(const std::vector<Flag>& flags, const std::string& name, bool letter) {
  for (const Flag& f : flags)
    if (letter ? (f.letter && name.size() == 1 && name[0] == f.letter) : name == f.name) return &f;
  return nullptr;
}

// Reads the flag at args[*i] ("-x", "-xy", "--name", "--name=value",
// "-x value"); stores switch values as "true". Failure text on a bad flag.
Error ReadFlag(const std::vector<Flag>& flags, const std::vector<std::string>& args, size_t* i,
               std::map<std::string, std::string>* values) {
  const std::string& arg = args[*i];
  const bool isLong = StartsWith(arg, "--");
  std::string body = arg.substr(isLong ? 2 : 1);
  std::string value;
  bool hasValue = false;
  // Splits at the first "=" only, so "-t=5" gives body "t" and value "5", and "--billing=a=b"
  // keeps "a=b" as its value.
  if (size_t eq = body.find('='); eq != std::string::npos) {
    value = body.substr(eq + 1);
    body = body.substr(0, eq);
    hasValue = true;
  }
  std::vector<const Flag*> found;
  if (isLong || body.size() == 1) {
    const Flag* f = FindFlag(flags, body, !isLong);
    if (!f && !isLong) f = FindFlag(flags, body, false);
    if (!f) return "flag provided but not defined: " + arg;
    found.push_back(f);
  } else {
    // Combined letters: a flag that takes a value may stand only last, where the value can follow.
    // In "-fb" the "b" is reached with one flag found, and 1 + 1 < 2 is false, so it is accepted;
    // in "-bf" it is reached with none, and 0 + 1 < 2 refuses it.
    for (char c : body) {
      const Flag* f = FindFlag(flags, std::string(1, c), true);
      if (!f || (f->kind != FlagKind::Switch && found.size() + 1 < body.size()))
        return "flag provided but not defined: -" + body;
      found.push_back(f);
    }
  }
  // Values are stored only after every letter has been recognised, so an unknown letter in a group
  // leaves the map untouched. A flag given twice keeps its last value.
  for (const Flag* f : found) {
    if (f->kind == FlagKind::Switch) {
      (*values)[f->name] = "true";
      continue;
    }
    if (!hasValue) {
      if (*i + 1 >= args.size()) return "flag needs an argument: " + arg;
      // Takes the next argument whatever it looks like, even one beginning with "-". Moving *i
      // onto it makes the caller's own increment step past the value instead of reading it as a
      // flag or a command name.
      value = args[++*i];
    }
    if (f->kind == FlagKind::Integer) {
      char* end = nullptr;
      // Only the end position matters here: "5x" stops at "x" and is refused. The empty value
      // needs its own test, because there the end already points at the terminator.
      std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0')
        return "invalid value " + Quote(value) + " for flag -" + std::string(isLong ? "-" : "") + f->name;
    }
    (*values)[f->name] = value;
  }
  return {};
}

// The hook that runs before every command (and before the help command).
Outcome GetAppBefore(Options& options) {
  UnsetHTTPSEnv();
  Switches& g = Global();
  // JSON output goes to a program, so the spinner and the questions that depend on interactive
  // mode are turned off.
  if (g.json) g.interactive = false;
  if (g.force) {
    Println("[Warning] Option -i disabled (-f was set)");
    g.interactive = false;
  }
  options.s = std::make_unique<Spinner>();
  // Colours may be built before or after the switches are set, since they look at the color switch
  // each time they are applied.
  options.r = Colour("31");
  options.ru = Colour("31;4");
  options.g = Colour("32");
  Result<std::string> dir = GetCredDir();
  // Some failure texts already carry the "[Error] " prefix; the test keeps it from being printed
  // twice.
  if (!dir.ok()) return Fail(1, StartsWith(*dir.error, "[Error] ") ? *dir.error : "[Error] " + *dir.error);
  // The ending slash is relied on elsewhere: AddSas, for one, appends "az/bucketstore/" directly
  // to the folder.
  options.home = dir.value.back() == '/' ? dir.value : dir.value + "/";
  if (Error e = LocalConfig(options.home)) return Fail(1, "[Error] " + *e);
  return std::nullopt;
}

// Turns an outcome into the exit status: no outcome means 0, otherwise the failure's status, with
// its message on stderr unless empty. Flushing stdout first keeps earlier output ahead of the
// message when both streams go to the same place.
int Finish(const Outcome& outcome) {
  std::fflush(stdout);
  if (!outcome) return 0;
  if (!outcome->message.empty()) std::fprintf(stderr, "%s\n", outcome->message.c_str());
  return outcome->status;
}

}  // namespace

int RunTavomgr(int argc, const char* const* argv) {
  // The switches live as long as the process, so a second call in the same process would otherwise
  // start with those of the first.
  Global() = Switches{};
  const std::vector<Command> commands = GetCLICommands();
  // Skips the program name, so argc must be at least 1.
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<Flag> globals = GlobalFlags();
  globals.push_back({"help", 'h', FlagKind::Switch, "show help"});
  globals.push_back({"version", 'v', FlagKind::Switch, "print the version"});

  std::map<std::string, std::string> values;
  size_t i = 0;
  // Stops at the first argument that is not a flag, which is the command name; a lone "-" counts
  // as one. In "-j import -f" only "-j" is read here, and "-f" is left for the command's own
  // flags.
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    if (args[i] == "--") {
      ++i;
      break;
    }
    if (Error e = ReadFlag(globals, args, &i, &values)) return Finish(Fail(2, "[Error] " + *e));
  }
  // Version and help are answered before GetAppBefore runs, so they work even when the credentials
  // folder cannot be found or prepared.
  if (values.count("version")) {
    std::printf("%s v%s+%s\n", kProductName, kProductVersion, BuildHash());
    return Finish(std::nullopt);
  }
  if (values.count("help")) {
    PrintGeneralHelp(commands);
    return Finish(std::nullopt);
  }
  // Must be filled before GetAppBefore, which reads json and force and may then clear interactive.
  Switches& g = Global();
  g.json = values.count("json") > 0;
  g.color = values.count("color") > 0;
  g.interactive = values.count("interactive") > 0;
  g.force = values.count("force") > 0;
  g.billing = values.count("billing") ? values["billing"] : "";
  g.progress = values.count("progress") > 0;

  Options options;
  // A start-up failure prints the general help on stdout as well as its message on stderr, and no
  // command runs.
  if (Outcome failed = GetAppBefore(options)) {
    PrintGeneralHelp(commands);
    return Finish(failed);
  }
  if (i >= args.size()) {
    PrintGeneralHelp(commands);
    return Finish(std::nullopt);
  }
  const std::string name = args[i++];
  if (name == "help" || name == "h") {
    if (i >= args.size()) {
      PrintGeneralHelp(commands);
      return Finish(std::nullopt);
    }
    // Only the first word after "help" is used, and aliases work: "help ls" shows the page of
    // "list".
    const Command* topic = FindCommand(commands, args[i]);
    if (!topic) return Finish(Fail(3, "No help topic for '" + args[i] + "'"));
    PrintCommandHelp(*topic);
    return Finish(std::nullopt);
  }
  const Command* command = FindCommand(commands, name);
  if (!command) return Finish(Fail(3, "No help topic for '" + name + "'"));

  // A copy, so that "help" can be added for parsing without appearing among the command's options
  // in the table.
  std::vector<Flag> flags = command->flags;
  flags.push_back({"help", 'h', FlagKind::Switch, "show help"});
  CommandContext context;
  bool flagsEnded = false;
  // Flags and arguments may be mixed: "import key.json -t 4" gives the argument "key.json" and
  // concurrency "4". After "--" everything is an argument, including a second "--" and names that
  // begin with "-".
  for (; i < args.size(); ++i) {
    if (!flagsEnded && args[i] == "--") {
      flagsEnded = true;
    } else if (!flagsEnded && args[i].size() > 1 && args[i][0] == '-') {
      if (Error e = ReadFlag(flags, args, &i, &context.values))
        return Finish(Fail(2, "[Error] " + *e + "\nRun 'tavo creds " + command->name + " -h' for details."));
    } else {
      context.args.push_back(args[i]);
    }
  }
  // Checked after the whole line is read, so help wins over missing or extra arguments, but a bad
  // flag anywhere before "--" is reported instead.
  if (context.values.count("help")) {
    PrintCommandHelp(*command);
    return Finish(std::nullopt);
  }
  // "force" and "billing" exist at both levels: before the command name they set the global
  // switches, after it these local options. The two are kept apart, so an action has to look at
  // both.
  options.forceLocalOption = context.values.count("force") > 0;
  options.billingLocalOption = context.Value("billing", "");
  // For commands without these flags the fallback "0" applies. ReadFlag has already refused text
  // that is not a whole number.
  options.maxChunkSizeDetect = std::atoll(context.Value("maxchunksize", "0").c_str());
  options.minChunkSizeSearchIterations = std::atoll(context.Value("searchiters", "0").c_str());
  // The action receives both the raw arguments and the filled options, and its outcome decides the
  // exit status.
  return Finish(command->action(context, options));
}

}  // namespace tavo::credmgr
