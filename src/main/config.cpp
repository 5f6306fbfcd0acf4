#include "main/config.hpp"

#include "util/ascii.hpp"
#include "util/decimal.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>
#include <set>
#include <sstream>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unistd.h>

// CLI11 reads the words, serves help and version, lays out the help, and reports what it
// finds wrong on the command line: an undefined option, a missing or repeated value, a value
// that breaks its option's rule. It cannot take the environment (it reads variables at parse
// time and drops empty ones) nor name both missing required options in one report, so
// environment, defaults and required options are resolved here once it has read the words.
// Besides, attached values are split off before it reads them, and the unexpected words it
// reports are masked, since any of them may be the password.

namespace vexmoor::main {

namespace {

constexpr std::string_view k_command_name = "vexmoor";
constexpr std::string_view k_version = VEXMOOR_VERSION; // project() in CMakeLists.txt
constexpr std::string_view k_description =
    "Polls a mailbox for DMARC aggregate and SMTP TLS-RPT reports and exports them as "
    "Prometheus metrics";

// The field an option fills; its type says the option's rule: text is valid UTF-8, a path is
// not empty, a number is decimal and in its type's range, a flag takes no value.
template <typename T>
using Field = T Config::*;
using Target =
    std::variant<Field<std::string>, Field<std::optional<std::string>>,
                 Field<std::filesystem::path>, Field<std::optional<std::filesystem::path>>,
                 Field<std::uint16_t>, Field<std::uint64_t>, Field<bool>>;

enum class Required { No, Yes };
// A secret option's variable is named in help but its value is never shown.
enum class Secret { No, Yes };

const std::string& default_imap_folder() {
  static const std::string text = "INBOX";
  return text;
}

const std::string& default_output() {
  static const std::string text = "/var/db/vexmoor/metrics.prom";
  return text;
}

struct OptionDef {
  std::string_view field; // names the option, its value and its variable
  Target target;
  Required required;
  const std::string& (*default_text)(); // null: no default
  std::string_view help;
  Secret secret = Secret::No;
};

// In the order of Config's fields, which is also the order of the help.
const std::array k_options = {
    OptionDef{"imap_host", &Config::imap_host, Required::Yes, nullptr, "IMAP server hostname"},
    OptionDef{"imap_port", &Config::imap_port, Required::No, &format_default_imap_port,
              "IMAP server port (implicit TLS)"},
    OptionDef{"imap_username", &Config::imap_username, Required::Yes, nullptr, "IMAP username"},
    OptionDef{"imap_password", &Config::imap_password, Required::No, nullptr,
              "IMAP password. Prefer `--imap-password-file` over this for anything beyond local "
              "testing \u2014 a CLI arg or plain env var is visible to other processes on the "
              "host (e.g. via /proc)",
              Secret::Yes},
    OptionDef{"imap_password_file", &Config::imap_password_file, Required::No, nullptr,
              "Path to a file containing the IMAP password (the whole file; trailing line "
              "breaks trimmed). Takes precedence over `--imap-password`"},
    OptionDef{"imap_folder", &Config::imap_folder, Required::No, &default_imap_folder,
              "IMAP folder to poll for report emails"},
    OptionDef{"output", &Config::output, Required::No, &default_output,
              "Path to write the Prometheus textfile-collector output to"},
    OptionDef{"state", &Config::state, Required::No, nullptr,
              "Path to the persisted counter state (survives restarts). Defaults next to "
              "`--output`"},
    OptionDef{"poll_interval_seconds", &Config::poll_interval_seconds, Required::No,
              &format_default_poll_interval, "Seconds between mailbox polls"},
    OptionDef{"once", &Config::once, Required::No, nullptr,
              "Poll once and exit, instead of running forever"},
};

// A flag is set by being given; its rule is that it is given nothing.
constexpr std::string_view k_flag_problem = "takes no value";

bool is_flag(const OptionDef& def) { return std::holds_alternative<Field<bool>>(def.target); }

template <typename T>
constexpr bool is_path = std::is_same_v<T, std::filesystem::path> ||
                         std::is_same_v<T, std::optional<std::filesystem::path>>;

// Stores text in the field, or says why it breaks the field's rule and stores nothing. Never
// quotes the text: a mistyped command line can put a password where another option's value
// belongs.
std::string store_value(Config& config, const Target& target, std::string_view text) {
  return std::visit(
      [&]<typename T>(Field<T> field) -> std::string {
        if constexpr (std::is_same_v<T, bool>) {
          return std::string(k_flag_problem);
        } else if constexpr (std::is_integral_v<T>) {
          const auto number = util::parse_unsigned_decimal<T>(text);
          if (!number)
            return fmt::format("is not a decimal integer from 0 to {}",
                               std::numeric_limits<T>::max());
          config.*field = *number;
        } else if constexpr (is_path<T>) {
          if (text.empty()) return "must not be empty";
          config.*field = std::filesystem::path(text);
        } else {
          if (!util::is_valid_utf8(text)) return "is not valid UTF-8";
          config.*field = std::string(text);
        }
        return "";
      },
      target);
}

// One option as this parse defined it.
struct DefinedOption {
  const OptionDef* def = nullptr;
  std::string long_name;
  std::string env_name; // empty: the option has no variable
  std::optional<std::string> env_value;
  CLI::Option* option = nullptr;
};

std::string long_name(std::string_view field) {
  std::string name = "--";
  for (char c : field) name.push_back(c == '_' ? '-' : c);
  return name;
}

// The help text with the variable, its value (never a secret's) and the default.
std::string help_line(const DefinedOption& defined) {
  std::string out(defined.def->help);
  if (!defined.env_name.empty()) {
    out += " [env: " + defined.env_name;
    if (defined.env_value && defined.def->secret == Secret::No)
      out += "=" + util::to_utf8_lossy(*defined.env_value);
    out += "]";
  }
  if (defined.def->default_text) out += " [default: " + defined.def->default_text() + "]";
  return out;
}

// Adds help, version and every option of the table to app; each option's variable is read
// from env as the option is defined.
std::vector<DefinedOption> define_config_arguments(CLI::App& app, const EnvLookup& env) {
  // Help and version are served the moment they are met, before any value is checked.
  app.get_help_ptr()
      ->each([](const std::string&) { throw CLI::CallForHelp(); })
      ->trigger_on_parse();
  app.set_version_flag("-V,--version", fmt::format("{} {}", k_command_name, k_version))
      ->trigger_on_parse();

  std::vector<DefinedOption> defined;
  for (const auto& def : k_options) {
    DefinedOption entry;
    entry.def = &def;
    entry.long_name = long_name(def.field);
    if (is_flag(def)) {
      entry.option = app.add_flag(entry.long_name)
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                         ->disable_flag_override();
    } else {
      const std::string value_name = util::ascii_uppercase(def.field);
      entry.env_name = "VEXMOOR_" + value_name;
      // Read here rather than by CLI11, which drops empty values.
      entry.env_value = env(entry.env_name);
      const Target target = def.target;
      entry.option = app.add_option(entry.long_name)
                         ->type_name(value_name)
                         ->expected(1)
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                         ->check(CLI::Validator(
                             [target](std::string& value) {
                               Config scratch;
                               const auto problem = store_value(scratch, target, value);
                               return problem.empty() ? problem : "value " + problem;
                             },
                             ""));
      // Marked in the help only: CLI11 would demand the option before the variable counts.
      if (def.required == Required::Yes) entry.option->option_text(value_name + " REQUIRED");
    }
    entry.option->description(help_line(entry))->group("Config");
    defined.push_back(std::move(entry));
  }
  return defined;
}

// Each field from the command line, else its variable (also when empty), else its default;
// a value from the environment passes its rule here, as CLI11 never saw it.
Config read_config_from_matches(const std::vector<DefinedOption>& defined) {
  Config config;
  std::vector<std::string> missing;
  for (const auto& entry : defined) {
    const auto& def = *entry.def;
    if (is_flag(def)) {
      config.*std::get<Field<bool>>(def.target) = entry.option->count() > 0;
      continue;
    }
    if (entry.option->count() > 0) {
      // CLI11 has checked it against the rule.
      store_value(config, def.target, entry.option->results().front());
    } else if (entry.env_value) {
      const auto problem = store_value(config, def.target, *entry.env_value);
      if (!problem.empty())
        throw CLI::ValidationError(entry.long_name,
                                   fmt::format("value of {} {}", entry.env_name, problem));
    } else if (def.default_text) {
      store_value(config, def.target, def.default_text());
    } else if (def.required == Required::Yes) {
      missing.push_back(entry.long_name);
    }
  }
  if (missing.size() == 1) throw CLI::RequiredError(missing.front());
  if (!missing.empty())
    throw CLI::RequiredError(fmt::format("{} are required", fmt::join(missing, " and ")),
                             CLI::ExitCodes::RequiredError);
  return config;
}

// The arguments as CLI11 is to see them. It reads "--name=" with nothing after the "=" as
// "--name" and then takes the next argument as the value, and it accepts "--once=" and
// "--once=true"; so a value attached to an option is split off into an argument of its own
// (an empty value stays empty), and a value attached to the flag is held back as an error to
// raise once CLI11 has had its chance to serve help or version.
struct PreparedArguments {
  std::vector<std::string> args;
  std::optional<CLI::ArgumentMismatch> flag_with_value;
};

PreparedArguments prepare_arguments(std::span<const std::string> args,
                                    const std::vector<DefinedOption>& defined) {
  PreparedArguments out;
  bool value_next = false;
  bool positional_only = false;
  for (const auto& arg : args) {
    if (positional_only || value_next) {
      out.args.push_back(arg);
      value_next = false;
      continue;
    }
    if (arg == "--") {
      positional_only = true;
      out.args.push_back(arg);
      continue;
    }
    const auto entry = std::ranges::find_if(defined, [&arg](const DefinedOption& e) {
      return arg == e.long_name || arg.starts_with(e.long_name + "=");
    });
    if (entry == defined.end()) {
      out.args.push_back(arg);
      continue;
    }
    const bool attached = arg.size() > entry->long_name.size();
    out.args.push_back(entry->long_name);
    if (is_flag(*entry->def)) {
      if (attached && !out.flag_with_value)
        out.flag_with_value =
            CLI::ArgumentMismatch(fmt::format("{}: {}", entry->long_name, k_flag_problem));
    } else if (attached) {
      out.args.push_back(arg.substr(entry->long_name.size() + 1));
    } else {
      value_next = true;
    }
  }
  return out;
}

// Shaped like an option name: a dash, then one or more ASCII letters, digits and dashes.
bool is_option_shaped(std::string_view word) {
  if (word.size() < 2 || word.front() != '-') return false;
  return std::ranges::all_of(word.substr(1), [](char c) {
    return util::is_ascii_letter(c) || util::is_ascii_digit(c) || c == '-';
  });
}

// Every name CLI11 knows, with its dashes: "--imap-host", "-h", ...
std::vector<std::string> known_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    for (const auto& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The unexpected words as the report may show them. CLI11 would echo every one, and any of
// them may hold the password: the value of an option whose "=" was left out
// ("--imap-passwordS3CRET"), a password split at a blank, a whole "--imap-password S3CRET" in
// one word. So only words shaped like option names are shown, and not one that runs on past
// a known name, nor one that stood right after an option ("--imap-pasword -secret", or
// "--imap-folder --imap-password secret" which leaves the secret over), wherever else it
// appears; every other word is "<value>".
std::vector<std::string> mask_unexpected(const std::vector<std::string>& words,
                                         std::span<const std::string> args,
                                         const std::vector<std::string>& known_names) {
  std::set<std::string_view> after_options;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& before = args[i - 1];
    if (before.starts_with("-") && before.find('=') == std::string::npos && before != "--once")
      after_options.insert(args[i]);
  }
  const auto runs_on_known_name = [&](std::string_view word) {
    return std::ranges::any_of(known_names, [word](const std::string& name) {
      return word.size() > name.size() && word.starts_with(name);
    });
  };
  std::vector<std::string> shown;
  bool after_option = false;
  for (const auto& word : words) {
    const bool hidden = after_option || after_options.contains(word) || !is_option_shaped(word) ||
                        runs_on_known_name(word);
    shown.push_back(hidden ? "<value>" : word);
    // A password may begin with a dash too; what follows it may be its option's value.
    after_option = word.starts_with("-") && word.find('=') == std::string::npos;
  }
  return shown;
}

ConfigExit exit_for(const CLI::App& app, const CLI::Error& error) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = app.exit(error, out, err);
  return ConfigExit{code == 0 ? 0 : 2, out.str(), err.str()};
}

} // namespace

const std::string& format_default_imap_port() {
  static const std::string text = fmt::format("{}", k_default_imap_port);
  return text;
}

const std::string& format_default_poll_interval() {
  static const std::string text = fmt::format("{}", k_default_poll_interval_seconds);
  return text;
}

std::variant<Config, ConfigExit> parse_config_args(std::span<const std::string> args,
                                                   const EnvLookup& env) {
  CLI::App app{std::string(k_description), std::string(k_command_name)};
  const auto defined = define_config_arguments(app, env);
  const auto prepared = prepare_arguments(args, defined);
  // CLI11 takes its arguments from the back of the vector.
  std::vector<std::string> last_first(prepared.args.rbegin(), prepared.args.rend());
  try {
    app.parse(last_first);
    if (prepared.flag_with_value) throw *prepared.flag_with_value;
    return read_config_from_matches(defined);
  } catch (const CLI::ExtrasError&) {
    const auto shown = mask_unexpected(app.remaining(), args, known_option_names(app));
    // Its report lists the words from the last to the first.
    return exit_for(app, CLI::ExtrasError({shown.rbegin(), shown.rend()}));
  } catch (const CLI::Error& e) {
    return exit_for(app, e);
  }
}

Config parse_config(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  auto parsed = parse_config_args(args, env);
  if (auto* config = std::get_if<Config>(&parsed)) return std::move(*config);
  const auto& exit = std::get<ConfigExit>(parsed);
  // The process ends here whether or not the streams take the text.
  (void)util::write_all(STDOUT_FILENO, exit.out);
  (void)util::write_all(STDERR_FILENO, exit.err);
  std::exit(exit.status);
}

} // namespace vexmoor::main
