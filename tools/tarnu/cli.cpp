// SPDX-License-Identifier: MIT
#include "cli.h"

#include <limits.h>
#include <string.h>

#include "backend_args.h"
#include "report.h"

namespace {

// Turns argv into an options struct and holds the usage text. parse_options first walks the words:
// whatever looks like an option goes to parse_option, which may take the following word as its
// value by moving the shared index, and the rest are collected. Only afterwards is the first
// collected word looked up in the command table and the options checked against the command, the
// backend and each other, which is why options may stand on either side of the command. The first
// error ends the parse and leaves the struct partly filled.
struct command_rule {
  const char *name;
  unsigned min_args, max_args;
  bool takes_json;
};

// A finite bound lets these commands go through the same max_args comparison as the others, with
// no special case.
constexpr unsigned k_many = 1u << 20; // ls, stat and cat take as many paths as given

// The columns are the name, the fewest and most arguments, and whether --json is accepted. The
// minimum is what lets a command read its arguments by index without checking: cmd_copy uses
// args[0] and args[1] because its row demands 2.
constexpr command_rule k_commands[] = {
    {"ls", 0, k_many, true}, {"stat", 1, k_many, true}, {"locator", 1, 1, false},
    {"cat", 1, k_many, false}, {"copy", 2, 2, false},
    {"conform", 0, 1, true}, {"decode", 1, 1, true}, {"snapshot", 0, 1, false},
    {"backends", 0, 0, false}, {"help", 0, 1, false},
};

// The result points into the static table, so it stays valid for the whole run; null means an
// unknown command.
const command_rule *find_command(const std::string &name) {
  for (const command_rule &c : k_commands)
    if (name == c.name) return &c;
  return nullptr;
}

// Accepts 1 to 32 lower-case letters, digits and hyphens, with no hyphen in front: "a-1" passes,
// "-a" and "Dir" do not. The name becomes part of the file name tarnu-NAME.so, so '/' and '.' must
// stay excluded to keep it a plain name rather than a path.
bool valid_name(const std::string &name) {
  if (name.empty() || name.size() > 32) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || (c == '-' && i > 0);
    if (!ok) return false;
  }
  return true;
}

// fake, plugin:FILE, a URL (smb://, ftp://, sftp://, dav://...), NAME or NAME:ARG. Whether tarnu-NAME.so
// exists is found out when the backend is registered.
int parse_backend(const char *choice, options *o) {
  o->backend_choice = choice;
  if (strcmp(choice, "fake") == 0) {
    o->backend = BACKEND_FAKE;
    return 0;
  }
  // A bare "plugin:" does not match here; the name check further down refuses "plugin" as a
  // backend name.
  if (strncmp(choice, "plugin:", 7) == 0 && choice[7]) {
    o->backend = BACKEND_PLUGIN;
    o->backend_arg = choice + 7;
    return 0;
  }
  o->backend = BACKEND_NAMED;
  // A location typed as a URL picks its backend by its scheme and arrives
  // whole as the ARG (see url_backend).
  if (const char *by_url = url_backend(choice)) {
    o->backend_name = by_url;
    o->backend_arg = choice;
    o->has_arg = true;
    return 0;
  }
  // Only the first colon splits, so the argument may hold more of them: "dir:/a:b" gives the name
  // "dir" and the argument "/a:b".
  const char *colon = strchr(choice, ':');
  o->backend_name = colon ? std::string(choice, static_cast<size_t>(colon - choice)) : std::string(choice);
  if (!valid_name(o->backend_name) || o->backend_name == "plugin")
    return usage_error("unknown backend '%s' (fake, NAME[:ARG] or plugin:FILE.so; see tarnu backends)", choice);
  if (colon) {
    // "dir:" is refused, while "dir" alone is accepted and leaves has_arg false.
    if (!colon[1]) return usage_error("unknown backend '%s' (nothing after ':')", choice);
    o->backend_arg = colon + 1;
    o->has_arg = true;
  }
  return 0;
}

// A count of digits only; a value too large is kept at max.
int parse_count(const char *name, const char *text, long long max, long long *out) {
  long long v = 0;
  const char *p = text;
  // Once v reaches max it stops growing, but p still runs on so that the check below sees what
  // follows the digits. With max 100, "12345" goes 1, 12, 123, stays at 123 and is stored as 100.
  // The last multiplication starts below max, so v stays under 10 * max, which fits a long long
  // for the limits passed in here.
  for (; *p >= '0' && *p <= '9'; ++p) v = v < max ? v * 10 + (*p - '0') : v;
  // p == text catches an empty value and a sign, as in "-5"; a character left at *p catches "10k".
  // *out is untouched in both cases.
  if (p == text || *p) return usage_error("%s needs a number, not '%s'", name, text);
  *out = v > max ? max : v;
  return 0;
}

// Digits only; a number too large for an int is kept out of range so that
// the library refuses it with its own message.
int parse_page_size(const char *text, options *o) {
  long long v = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p) v = v < INT_MAX ? v * 10 + (*p - '0') : v;
  if (p == text || *p) return usage_error("--page-size needs a number, not '%s'", text);
  o->page_size = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  // Digits alone cannot give -1, so a typed 0 stays distinct from the default and is passed on as
  // an out-of-range size.
  if (o->page_size == 0) o->page_size = -1; // 0 means "not given" in options
  return 0;
}

// Gives the text after '=' if there was one, otherwise the next word, moving *i past it so that
// the caller's loop does not read it again. The value points into argv and is not copied, so argv
// must outlive the options.
int take_value(const char *name, int argc, char **argv, int *i, const char *inline_value,
               const char **value) {
  // "--output=" arrives here as an empty string, not as null, so it counts as a value that was
  // given.
  if (inline_value) {
    *value = inline_value;
    return 0;
  }
  // The next word is taken whatever it looks like: "-o --json" names a file "--json" and does not
  // turn JSON on.
  if (*i + 1 >= argc) return usage_error("%s needs a value", name);
  *value = argv[++*i];
  return 0;
}

int parse_option(int argc, char **argv, int *i, options *o) {
  const char *arg = argv[*i];
  std::string name = arg;
  const char *inline_value = nullptr;
  // Splits at the first '=' only, so a value such as a JSON text may contain others. Short options
  // follow the same rule: "-o=x" works, but "-ox" is an unknown option.
  if (const char *eq = strchr(arg, '=')) {
    name.assign(arg, static_cast<size_t>(eq - arg));
    inline_value = eq + 1;
  }
  const char *value = nullptr;
  if (name == "--json" || name == "--bytes" || name == "--help" || name == "-h" || name == "--version") {
    // A flag ignores the word after it, so only the "=VALUE" form has to be refused, as in
    // "--json=1".
    if (inline_value) return usage_error("%s takes no value", name.c_str());
    if (name == "--json") o->json = true;
    else if (name == "--bytes") o->bytes = true;
    else if (name == "--version") o->version = true;
    else o->help = true;
    return 0;
  }
  if (name == "--backend") {
    if (int rc = take_value("--backend", argc, argv, i, inline_value, &value)) return rc;
    return parse_backend(value, o);
  }
  if (name == "--tree") return take_value("--tree", argc, argv, i, inline_value, &o->tree_file);
  if (name == "--config") return take_value("--config", argc, argv, i, inline_value, &o->config);
  if (name == "--config-file") return take_value("--config-file", argc, argv, i, inline_value, &o->config_file);
  if (name == "-o" || name == "--output") return take_value(name.c_str(), argc, argv, i, inline_value, &o->output);
  // Whether each was typed is kept apart from its value, because typing the default, such as
  // --max-entries 1000000, could not otherwise be told from leaving the option out.
  if (name == "--depth" || name == "--max-entries") {
    if (int rc = take_value(name.c_str(), argc, argv, i, inline_value, &value)) return rc;
    (name == "--depth" ? o->depth_given : o->max_entries_given) = true;
    return parse_count(name.c_str(), value, 1LL << 40, name == "--depth" ? &o->depth : &o->max_entries);
  }
  if (name == "--offset" || name == "--length") {
    if (int rc = take_value(name.c_str(), argc, argv, i, inline_value, &value)) return rc;
    return parse_count(name.c_str(), value, 1LL << 53, name == "--offset" ? &o->offset : &o->length);
  }
  if (name == "--page-size") {
    if (int rc = take_value("--page-size", argc, argv, i, inline_value, &value)) return rc;
    return parse_page_size(value, o);
  }
  return usage_error("unknown option '%s' (see tarnu --help)", arg);
}

} // namespace

int parse_options(int argc, char **argv, options *o) {
  bool options_end = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    // Only the first "--" is dropped; a later one is an ordinary word. A lone "-" is a word too,
    // which lets "decode -" name standard input.
    if (!options_end && strcmp(arg, "--") == 0) {
      options_end = true;
    } else if (!options_end && arg[0] == '-' && arg[1] != '\0') {
      if (int rc = parse_option(argc, argv, &i, o)) return rc;
    } else {
      words.emplace_back(arg);
    }
  }
  // Returns before a command is demanded, so "tarnu --help" works by itself. The command and args
  // stay empty even if words were given, though an option error anywhere on the line has already
  // been reported.
  if (o->help || o->version) return 0;
  if (words.empty()) return usage_error("no command given (see tarnu --help)");
  o->command = words[0];
  o->args.assign(words.begin() + 1, words.end());
  const command_rule *rule = find_command(o->command);
  if (!rule) return usage_error("unknown command '%s' (see tarnu --help)", o->command.c_str());
  if (o->args.size() < rule->min_args) return usage_error("%s needs an argument (see tarnu --help)", rule->name);
  if (o->args.size() > rule->max_args) return usage_error("%s: too many arguments", rule->name);
  // help's argument is a backend name, so it must leave before the step that would turn "dir" into
  // "/dir". The option checks below do not apply to it either.
  if (o->command == "help") return 0;
  // A path is relative to the backend's root, as a shell's at "/" would
  // read it: "Films" is "/Films". copy's DEST is a local file.
  if (o->command != "decode" && o->command != "conform") {
    const size_t backend_paths = o->command == "copy" ? 1 : o->args.size();
    // An empty path becomes "/", "Films" becomes "/Films", and a path that already starts with '/'
    // is kept.
    for (size_t i = 0; i < backend_paths; ++i)
      if (o->args[i].empty() || o->args[i][0] != '/') o->args[i].insert(0, "/");
  }
  if (o->json && !rule->takes_json) return usage_error("%s has no --json form", rule->name);
  // The fake is also the default backend, so --tree passes without any --backend.
  if (o->tree_file && o->backend != BACKEND_FAKE) return usage_error("--tree is for the fake backend only");
  // A parsed length is 0 or more and the default is -1, so --length 0 counts as given. An offset
  // of 0 equals the default and is accepted with any command.
  if ((o->offset || o->length >= 0) && o->command != "cat") return usage_error("--offset and --length are for cat only");
  // An option the command would ignore is a mistake worth saying.
  if ((o->depth_given || o->max_entries_given) && o->command != "snapshot")
    return usage_error("%s is for snapshot only", o->depth_given ? "--depth" : "--max-entries");
  if (o->output && o->command != "snapshot") return usage_error("-o is for snapshot only");
  // Catches "-o=" and an empty quoted argument, which leave a pointer to an empty string; null
  // means the option was not used.
  if (o->output && !o->output[0]) return usage_error("-o needs a file name");
  if (o->config && o->config_file) return usage_error("--config and --config-file exclude each other");
  return 0;
}

// The caller picks the stream. fputs writes the text as it stands, so a '%' added here needs no
// doubling. The commands and the default of 1000000 entries are repeated by hand from k_commands
// and the options struct and must be changed along with them.
void print_usage(FILE *f) {
  fputs("usage: tarnu [options] COMMAND [ARG...]\n"
        "\n"
        "Browses a backend through the tarnu library, as a host does. A PATH is\n"
        "relative to the backend's root: \"Films\" is \"/Films\". With several\n"
        "paths each is done in turn, and the command fails when any failed.\n"
        "\n"
        "commands:\n"
        "  ls [PATH...]     list each folder page by page (default \"/\"); a file\n"
        "                   shows as its one entry\n"
        "  stat PATH...     look each path up\n"
        "  locator PATH     print the backend's locator of a file\n"
        "  cat PATH...      write each file's bytes to stdout (--offset N, --length N:\n"
        "                   N bytes from byte N only)\n"
        "  copy PATH DEST   copy the file into the local file DEST (or into the\n"
        "                   folder DEST, under the item's raw name); an existing DEST\n"
        "                   keeps its mode, a link DEST is written through, the copy\n"
        "                   gets the file's time; no DEST is left by a failure, Ctrl-C,\n"
        "                   SIGTERM or SIGHUP\n"
        "  conform [ROOT]   run the conformance assertions on the backend (default \"/\")\n"
        "  decode FILE|-    show a listing document (as written by ls --json)\n"
        "  snapshot [ROOT]  write the tree under ROOT (default \"/\") as a fake-tree\n"
        "                   document, which --tree reads back (-o FILE: into FILE,\n"
        "                   which only a whole document replaces)\n"
        "  backends         list the backends that --backend NAME finds\n"
        "  help [BACKEND]   this text, or how to give BACKEND's location and its\n"
        "                   configuration keys (also --backend NAME --help)\n"
        "\n"
        "options:\n"
        "  --backend B      fake (default), NAME[:ARG] (a shipped backend, tarnu-NAME.so:\n"
        "                   dir:PATH, archive:FILE, webdav:URL, ftp:URL,\n"
        "                   sftp:[USER@]HOST[:PORT][/PATH], smb://HOST[:PORT]/SHARE[/PATH],\n"
        "                   upnp:URL of a media server's device description),\n"
        "                   a URL alone: ftp://, ftps://, sftp://[USER@]HOST[:PORT]/PATH,\n"
        "                   dav://, davs://, http(s):// (webdav), smb://\n"
        "                   or plugin:FILE.so (a backend in a shared object)\n"
        "  --tree FILE      fake-tree JSON for the fake backend (default: a built-in\n"
        "                   demo media library)\n"
        "  --config JSON    configuration object handed to the backend's open\n"
        "  --config-file F  the configuration object read from file F (- for stdin)\n"
        "  --page-size N    entries asked of the backend per page, 1..65536\n"
        "  --depth N        snapshot: folders at most N levels below ROOT\n"
        "  --max-entries N  snapshot: at most N entries (default 1000000)\n"
        "  -o FILE          snapshot: write the document into FILE instead of stdout\n"
        "  --offset N       cat: start at byte N\n"
        "  --length N       cat: at most N bytes\n"
        "  --json           print the library's JSON document instead of a table\n"
        "  --bytes          exact sizes in bytes instead of human units\n"
        "  --help           this text\n"
        "  --version        the command's and the library's versions\n"
        "\n"
        "exit status: 0 done (conform: every assertion held), 1 failed (the output\n"
        "could not be written, among others), 2 usage error (a configuration the\n"
        "backend refuses too), 130 cancelled by Ctrl-C, 143 by SIGTERM, 129 by\n"
        "SIGHUP (each cancels as Ctrl-C does).\n"
        "\n"
        "environment: TARNU_BACKEND_PATH, folders (separated by ':') searched for\n"
        "tarnu-NAME.so before the plugin folder beside libtarnu.so.\n"
        "\n"
        "more: man tarnu, and the documents installed in share/doc/tarnu/.\n",
        f);
}
