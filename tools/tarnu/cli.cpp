#include "cli.h"

#include <limits.h>
#include <string.h>

#include "report.h"

namespace {

struct command_rule {
  const char *name;
  unsigned min_args, max_args;
  bool takes_json;
};

constexpr command_rule k_commands[] = {
    {"ls", 0, 1, true},      {"stat", 1, 1, true},   {"locator", 1, 1, false},
    {"conform", 0, 1, true}, {"decode", 1, 1, true},
};

const command_rule *find_command(const std::string &name) {
  for (const command_rule &c : k_commands)
    if (name == c.name) return &c;
  return nullptr;
}

int parse_backend(const char *choice, options *o) {
  if (strcmp(choice, "fake") == 0) {
    o->backend = BACKEND_FAKE;
    return 0;
  }
  if (strncmp(choice, "dir:", 4) == 0 && choice[4]) {
    o->backend = BACKEND_DIR;
    o->backend_arg = choice + 4;
    return 0;
  }
  if (strncmp(choice, "plugin:", 7) == 0 && choice[7]) {
    o->backend = BACKEND_PLUGIN;
    o->backend_arg = choice + 7;
    return 0;
  }
  return usage_error("unknown backend '%s' (fake, dir:PATH or plugin:FILE.so)", choice);
}

// Digits only; a number too large for an int is kept out of range so that
// the library refuses it with its own message.
int parse_page_size(const char *text, options *o) {
  long long v = 0;
  const char *p = text;
  for (; *p >= '0' && *p <= '9'; ++p) v = v < INT_MAX ? v * 10 + (*p - '0') : v;
  if (p == text || *p) return usage_error("--page-size needs a number, not '%s'", text);
  o->page_size = v > INT_MAX ? INT_MAX : static_cast<int>(v);
  if (o->page_size == 0) o->page_size = -1; // 0 means "not given" in options
  return 0;
}

int take_value(const char *name, int argc, char **argv, int *i, const char *inline_value,
               const char **value) {
  if (inline_value) {
    *value = inline_value;
    return 0;
  }
  if (*i + 1 >= argc) return usage_error("%s needs a value", name);
  *value = argv[++*i];
  return 0;
}

int parse_option(int argc, char **argv, int *i, options *o) {
  const char *arg = argv[*i];
  std::string name = arg;
  const char *inline_value = nullptr;
  if (const char *eq = strchr(arg, '=')) {
    name.assign(arg, static_cast<size_t>(eq - arg));
    inline_value = eq + 1;
  }
  const char *value = nullptr;
  if (name == "--json" || name == "--bytes" || name == "--help" || name == "-h" || name == "--version") {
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
    if (!options_end && strcmp(arg, "--") == 0) {
      options_end = true;
    } else if (!options_end && arg[0] == '-' && arg[1] != '\0') {
      if (int rc = parse_option(argc, argv, &i, o)) return rc;
    } else {
      words.emplace_back(arg);
    }
  }
  if (o->help || o->version) return 0;
  if (words.empty()) return usage_error("no command given (see tarnu --help)");
  o->command = words[0];
  o->args.assign(words.begin() + 1, words.end());
  const command_rule *rule = find_command(o->command);
  if (!rule) return usage_error("unknown command '%s' (see tarnu --help)", o->command.c_str());
  if (o->args.size() < rule->min_args) return usage_error("%s needs an argument (see tarnu --help)", rule->name);
  if (o->args.size() > rule->max_args) return usage_error("%s: too many arguments", rule->name);
  if (o->json && !rule->takes_json) return usage_error("%s has no --json form", rule->name);
  if (o->tree_file && o->backend != BACKEND_FAKE) return usage_error("--tree is for the fake backend only");
  return 0;
}

void print_usage(FILE *f) {
  fputs("usage: tarnu [options] COMMAND [ARG]\n"
        "\n"
        "Browses a backend through the tarnu library, as a host does.\n"
        "\n"
        "commands:\n"
        "  ls [PATH]        list a folder page by page (default \"/\")\n"
        "  stat PATH        look one path up\n"
        "  locator PATH     print the backend's locator of a file\n"
        "  conform [ROOT]   run the conformance assertions on the backend (default \"/\")\n"
        "  decode FILE|-    show a listing document (as written by ls --json)\n"
        "\n"
        "options:\n"
        "  --backend B      fake (default), dir:PATH (a local directory, read-only)\n"
        "                   or plugin:FILE.so (a backend in a shared object)\n"
        "  --tree FILE      fake-tree JSON for the fake backend (default: a built-in\n"
        "                   demo media library)\n"
        "  --config JSON    configuration object handed to the backend's open\n"
        "  --page-size N    entries asked of the backend per page, 1..65536\n"
        "  --json           print the library's JSON document instead of a table\n"
        "  --bytes          exact sizes in bytes instead of human units\n"
        "  --help           this text\n"
        "  --version        the command's and the library's versions\n"
        "\n"
        "exit status: 0 done (conform: every assertion held), 1 failed, 2 usage\n"
        "error, 130 cancelled by Ctrl-C.\n",
        f);
}
