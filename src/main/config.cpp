#include "main/config.hpp"

#include "util/ascii.hpp"
#include "util/fd.hpp"
#include "util/utf8.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace vexmoor::main {

namespace {

constexpr std::string_view k_command_name = "vexmoor";
constexpr std::string_view k_version = VEXMOOR_VERSION; // project() in CMakeLists.txt
constexpr std::string_view k_description =
    "Polls a mailbox for DMARC aggregate and SMTP TLS-RPT reports and exports them as "
    "Prometheus metrics";
constexpr std::uint16_t k_default_imap_port = 993;
constexpr std::uint64_t k_default_poll_interval_seconds = 300;

enum class Rule { Text, Path, Port, Seconds, Flag };
enum class Required { No, Yes };

const std::string& default_imap_folder() {
  static const std::string text = "INBOX";
  return text;
}

const std::string& default_output() {
  static const std::string text = "/var/db/vexmoor/metrics.prom";
  return text;
}

struct OptionDef {
  std::string_view field;
  Rule rule;
  Required required;
  const std::string& (*default_text)(); // null: no default
  std::string_view help;
};

// In declared order: definition, help listing and read-out all follow it.
enum Index : std::size_t {
  ImapHost,
  ImapPort,
  ImapUsername,
  ImapPassword,
  ImapPasswordFile,
  ImapFolder,
  Output,
  State,
  PollIntervalSeconds,
  Once,
  OptionCount,
};

const std::array<OptionDef, OptionCount> k_options = {{
    {"imap_host", Rule::Text, Required::Yes, nullptr, "IMAP server hostname"},
    {"imap_port", Rule::Port, Required::No, &test_seam::format_default_imap_port,
     "IMAP server port (implicit TLS)"},
    {"imap_username", Rule::Text, Required::Yes, nullptr, "IMAP username"},
    {"imap_password", Rule::Text, Required::No, nullptr,
     "IMAP password. Prefer `--imap-password-file` over this for anything beyond local "
     "testing \u2014 a CLI arg or plain env var is visible to other processes on the host "
     "(e.g. via /proc)"},
    {"imap_password_file", Rule::Path, Required::No, nullptr,
     "Path to a file containing the IMAP password (the whole file; trailing line breaks "
     "trimmed). Takes precedence over `--imap-password`"},
    {"imap_folder", Rule::Text, Required::No, &default_imap_folder,
     "IMAP folder to poll for report emails"},
    {"output", Rule::Path, Required::No, &default_output,
     "Path to write the Prometheus textfile-collector output to"},
    {"state", Rule::Path, Required::No, nullptr,
     "Path to the persisted counter state (survives restarts). Defaults next to `--output`"},
    {"poll_interval_seconds", Rule::Seconds, Required::No,
     &test_seam::format_default_poll_interval, "Seconds between mailbox polls"},
    {"once", Rule::Flag, Required::No, nullptr, "Poll once and exit, instead of running forever"},
}};

// The variable whose value help must never show.
constexpr std::size_t k_secret_option = ImapPassword;

std::string long_name(std::string_view field) {
  std::string name = "--";
  for (char c : field) name.push_back(c == '_' ? '-' : c);
  return name;
}

std::string value_name(std::string_view field) {
  return util::ascii_uppercase(field);
}

template <typename T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty() || !util::is_ascii_digit(text.front())) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Why value breaks rule, or empty when it passes. Never quotes the value: a mistyped
// command line can put a password where another option's value belongs.
std::string rule_problem(Rule rule, std::string_view value) {
  switch (rule) {
  case Rule::Text:
    return util::is_valid_utf8(value) ? "" : "is not valid UTF-8";
  case Rule::Path:
    return value.empty() ? "must not be empty" : "";
  case Rule::Port:
    return parse_decimal<std::uint16_t>(value) ? ""
                                               : "is not a decimal integer from 0 to 65535";
  case Rule::Seconds:
    return parse_decimal<std::uint64_t>(value)
               ? ""
               : fmt::format("is not a decimal integer from 0 to {}",
                             std::numeric_limits<std::uint64_t>::max());
  case Rule::Flag:
    return "";
  }
  return "";
}

// The command definition with the option values it will resolve against.
class ConfigCommand {
public:
  struct Entry {
    const OptionDef* def = nullptr;
    std::string long_name;
    std::string value_name;
    std::string env_name; // empty: the option has no variable
    std::optional<std::string> env_value;
    CLI::Option* option = nullptr;
  };

  CLI::App app{std::string(k_description), std::string(k_command_name)};
  std::vector<Entry> entries;

  const Entry* find(const CLI::Option* option) const {
    for (const auto& entry : entries)
      if (entry.option == option) return &entry;
    return nullptr;
  }
};

// The resolved value of every option after a successful parse: the raw text of each
// option that has one (command line, else environment, else default), and the flag.
struct ConfigMatches {
  std::array<std::optional<std::string>, OptionCount> values;
  bool once = false;
};

// Shows each option's variable with its current value (never the password's), its default
// and its required mark, none of which the parser itself knows about.
class ConfigFormatter : public CLI::Formatter {
public:
  explicit ConfigFormatter(const ConfigCommand* command) : m_command(command) {}

  std::string make_option_opts(const CLI::Option* option) const override {
    std::string out = CLI::Formatter::make_option_opts(option);
    const auto* entry = m_command->find(option);
    if (entry && entry->def->required == Required::Yes) out += " REQUIRED";
    return out;
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    std::string out = option->get_description();
    const auto* entry = m_command->find(option);
    if (!entry) return out;
    if (!entry->env_name.empty()) {
      out += " [env: " + entry->env_name;
      if (entry->env_value && entry->def != &k_options[k_secret_option])
        out += "=" + util::to_utf8_lossy(*entry->env_value);
      out += "]";
    }
    if (entry->def->default_text) out += " [default: " + entry->def->default_text() + "]";
    return out;
  }

private:
  const ConfigCommand* m_command;
};

// Command line first, then the variable (also when empty), then the default; every value
// passes its rule whichever its source.
ConfigMatches resolve_matches(const ConfigCommand& command) {
  ConfigMatches matches;
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < command.entries.size(); ++i) {
    const auto& entry = command.entries[i];
    if (entry.def->rule == Rule::Flag) {
      matches.once = entry.option->count() > 0;
      continue;
    }
    if (entry.option->count() > 0) {
      matches.values[i] = entry.option->results().front();
      continue;
    }
    if (entry.env_value) {
      const auto problem = rule_problem(entry.def->rule, *entry.env_value);
      if (!problem.empty())
        throw CLI::ValidationError(entry.long_name,
                                   fmt::format("value of {} {}", entry.env_name, problem));
      matches.values[i] = *entry.env_value;
      continue;
    }
    if (entry.def->default_text) {
      matches.values[i] = entry.def->default_text();
      continue;
    }
    if (entry.def->required == Required::Yes) missing.push_back(entry.long_name);
  }
  if (missing.size() == 1) throw CLI::RequiredError(missing.front());
  if (!missing.empty())
    throw CLI::RequiredError(fmt::format("{} are required", fmt::join(missing, " and ")),
                             CLI::ExitCodes::RequiredError);
  return matches;
}

std::filesystem::path to_path(const std::string& text) { return std::filesystem::path(text); }

template <typename T>
T to_number(const std::optional<std::string>& text) {
  // The rule has already accepted the text.
  return parse_decimal<T>(*text).value_or(T{});
}

// The arguments as the parser should see them. The parser reads "--name=" with nothing after
// the "=" as "--name" and then takes the next argument as the value, and accepts "--once="
// and "--once=true"; so an attached value is split off into an argument of its own (an
// empty value stays empty), and a value attached to the flag is reported once the parser
// has had its chance to serve help or version.
struct PreparedArguments {
  std::vector<std::string> args;
  std::optional<CLI::ArgumentMismatch> flag_with_value;
};

PreparedArguments prepare_arguments(std::span<const std::string> args,
                                    const ConfigCommand& command) {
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
    const auto* entry = [&]() -> const ConfigCommand::Entry* {
      for (const auto& e : command.entries) {
        if (arg == e.long_name || arg.starts_with(e.long_name + "=")) return &e;
      }
      return nullptr;
    }();
    if (!entry) {
      out.args.push_back(arg);
      continue;
    }
    const bool attached = arg.size() > entry->long_name.size();
    if (entry->def->rule == Rule::Flag) {
      out.args.push_back(entry->long_name);
      if (attached && !out.flag_with_value)
        out.flag_with_value = CLI::ArgumentMismatch(entry->long_name + ": takes no value");
      continue;
    }
    out.args.push_back(entry->long_name);
    if (attached)
      out.args.push_back(arg.substr(entry->long_name.size() + 1));
    else
      value_next = true;
  }
  return out;
}

// Adds the options, description and version to command.
ConfigCommand& define_config_arguments(ConfigCommand& command, const test_seam::EnvLookup& env) {
  auto& app = command.app;
  app.formatter(std::make_shared<ConfigFormatter>(&command));
  // Help and version are served the moment they are met, before any value is checked.
  app.get_help_ptr()
      ->each([](const std::string&) { throw CLI::CallForHelp(); })
      ->trigger_on_parse();
  app.set_version_flag("-V,--version", fmt::format("{} {}", k_command_name, k_version))
      ->trigger_on_parse();

  command.entries.clear();
  for (const auto& def : k_options) {
    ConfigCommand::Entry entry;
    entry.def = &def;
    entry.long_name = long_name(def.field);
    entry.value_name = value_name(def.field);
    if (def.rule == Rule::Flag) {
      entry.option = app.add_flag(entry.long_name)->description(std::string(def.help));
      entry.option->multi_option_policy(CLI::MultiOptionPolicy::Throw)->disable_flag_override();
    } else {
      entry.env_name = "VEXMOOR_" + entry.value_name;
      // Read now, and read here rather than by the parser, which drops empty values.
      entry.env_value = env(entry.env_name);
      const Rule rule = def.rule;
      entry.option = app.add_option(entry.long_name)
                         ->description(std::string(def.help))
                         ->type_name(entry.value_name)
                         ->expected(1)
                         ->multi_option_policy(CLI::MultiOptionPolicy::Throw)
                         ->check(CLI::Validator(
                             [rule](std::string& value) {
                               const auto problem = rule_problem(rule, value);
                               return problem.empty() ? problem : "value " + problem;
                             },
                             ""));
    }
    entry.option->group("Config");
    command.entries.push_back(std::move(entry));
  }
  return command;
}

// The command `vexmoor` with all options defined; each option's variable is read from env
// while it is defined.
std::unique_ptr<ConfigCommand> build_config_command(const test_seam::EnvLookup& env) {
  auto command = std::make_unique<ConfigCommand>();
  define_config_arguments(*command, env);
  return command;
}

// Takes each field's value out of a successful parse, in declared order.
Config read_config_from_matches(const ConfigMatches& matches) {
  const auto& v = matches.values;
  Config config;
  config.imap_host = v[ImapHost].value_or("");
  config.imap_port = to_number<std::uint16_t>(v[ImapPort]);
  config.imap_username = v[ImapUsername].value_or("");
  config.imap_password = v[ImapPassword];
  if (v[ImapPasswordFile]) config.imap_password_file = to_path(*v[ImapPasswordFile]);
  config.imap_folder = v[ImapFolder].value_or("");
  config.output = to_path(v[Output].value_or(""));
  if (v[State]) config.state = to_path(*v[State]);
  config.poll_interval_seconds = to_number<std::uint64_t>(v[PollIntervalSeconds]);
  config.once = matches.once;
  return config;
}

// Shaped like an option name: a dash, then one or more ASCII letters, digits and dashes.
bool is_option_shaped(std::string_view word) {
  if (word.size() < 2 || word.front() != '-') return false;
  return std::ranges::all_of(word.substr(1), [](char c) {
    return util::is_ascii_letter(c) || util::is_ascii_digit(c) || c == '-';
  });
}

// Every name the parser knows, with its dashes: "--imap-host", "-h", ...
std::vector<std::string> known_option_names(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options()) {
    for (const auto& name : option->get_lnames()) names.push_back("--" + name);
    for (const auto& name : option->get_snames()) names.push_back("-" + name);
  }
  return names;
}

// The parser's own report would echo every unexpected word, and any of them may hold the
// password: the value of an option whose "=" was left out ("--imap-passwordS3CRET"), a
// password split at a blank, a whole "--imap-password S3CRET" in one word. So only words
// shaped like option names are shown, and not one that runs on past a known name, nor one
// that stood right after an option ("--imap-pasword -secret", or "--imap-folder
// --imap-password secret" which leaves the secret over), wherever else it appears.
std::string describe_unexpected(const std::vector<std::string>& words,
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
    const bool hidden = after_option || after_options.contains(word) ||
                        !is_option_shaped(word) || runs_on_known_name(word);
    shown.push_back(hidden ? "<value>" : word);
    // A password may begin with a dash too; what follows it may be its option's value.
    after_option = word.starts_with("-") && word.find('=') == std::string::npos;
  }
  return fmt::format("The following argument{} not expected: {}\nRun with --help for more "
                     "information.\n",
                     shown.size() == 1 ? " was" : "s were", fmt::join(shown, " "));
}

} // namespace

namespace test_seam {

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
  auto command = build_config_command(env);
  auto prepared = prepare_arguments(args, *command);
  std::vector<std::string> reversed(prepared.args.rbegin(), prepared.args.rend());
  try {
    command->app.parse(reversed);
    if (prepared.flag_with_value) throw *prepared.flag_with_value;
    return read_config_from_matches(resolve_matches(*command));
  } catch (const CLI::ExtrasError&) {
    return ConfigExit{2, "", describe_unexpected(command->app.remaining(), args,
                                                  known_option_names(command->app))};
  } catch (const CLI::Error& e) {
    std::ostringstream out;
    std::ostringstream err;
    const int code = command->app.exit(e, out, err);
    return ConfigExit{code == 0 ? 0 : 2, out.str(), err.str()};
  }
}

} // namespace test_seam

Config parse_config(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  const test_seam::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
  auto parsed = test_seam::parse_config_args(args, env);
  if (auto* config = std::get_if<Config>(&parsed)) return std::move(*config);
  const auto& exit = std::get<test_seam::ConfigExit>(parsed);
  // The process ends here whether or not the streams take the text.
  (void)util::write_all(STDOUT_FILENO, exit.out);
  (void)util::write_all(STDERR_FILENO, exit.err);
  std::exit(exit.status);
}

} // namespace vexmoor::main
