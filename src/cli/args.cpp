#include "cli/args.hpp"

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "text/utf8.hpp"

namespace tarnwick::cli {
namespace {

// The arguments after the program's path, last first as CLI::App::parse takes
// them, with "--name=value" and "-n=value" split in two so that an empty value
// after "=" stays a value instead of taking the next argument.
std::vector<std::string> split_attached_values(int argc, char** argv) {
  std::vector<std::string> list;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") options_end = true;
    std::size_t eq = std::string_view::npos;
    if (!options_end && arg.starts_with("--")) {
      eq = arg.find('=', 3);  // "--name=value", name not empty
    } else if (!options_end && arg.size() >= 3 && arg[0] == '-' && arg[1] != '-' && arg[2] == '=') {
      eq = 2;  // "-n=value"
    }
    if (eq == std::string_view::npos) {
      list.emplace_back(arg);
    } else {
      list.emplace_back(arg.substr(0, eq));
      list.emplace_back(arg.substr(eq + 1));
    }
  }
  std::reverse(list.begin(), list.end());
  return list;
}

// The value option, in its long form, that stands as a separate argument and is
// followed by something that looks like an option instead of its value ("-l -c").
// Such a value is missing, as with nothing after the option; a help or version
// flag seen first wins.
std::optional<std::string_view> option_without_value(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--" || arg == "-h" || arg == "--help" || arg == "-V" || arg == "--version") return std::nullopt;
    std::string_view name;
    if (arg == "-c" || arg == "--config") name = "--config";
    if (arg == "-l" || arg == "--log-level") name = "--log-level";
    if (name.empty() || i + 1 >= argc) continue;
    std::string_view next = argv[++i];
    if (next.size() > 1 && next[0] == '-') return name;
  }
  return std::nullopt;
}

// Help in the layout: description, usage, then one aligned line per option.
class HelpFormatter final : public CLI::FormatterBase {
 public:
  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override {
    std::vector<const CLI::Option*> options;
    for (const auto* opt : app->get_options()) {
      if (opt != app->get_help_ptr() && opt != app->get_version_ptr()) options.push_back(opt);
    }
    if (const auto* help = app->get_help_ptr()) options.push_back(help);
    if (const auto* version = app->get_version_ptr()) options.push_back(version);

    std::vector<std::string> names;
    std::size_t width = 0;
    for (const auto* opt : options) {
      std::vector<std::string> forms;
      for (const auto& s : opt->get_snames()) forms.push_back("-" + s);
      for (const auto& l : opt->get_lnames()) forms.push_back("--" + l);
      std::string text = fmt::format("{}", fmt::join(forms, ", "));
      if (!opt->get_option_text().empty()) text += " " + opt->get_option_text();
      width = std::max(width, text.size());
      names.push_back(std::move(text));
    }

    std::string out = fmt::format("{}\n\n{}\nOptions:\n", app->get_description(), usage_line(app->get_name()));
    for (std::size_t i = 0; i < options.size(); ++i) {
      std::string help = options[i]->get_description();
      if (!options[i]->get_default_str().empty()) help += fmt::format(" [default: {}]", options[i]->get_default_str());
      fmt::format_to(std::back_inserter(out), "  {:<{}}  {}\n", names[i], width, help);
    }
    return out;
  }

  static std::string usage_line(std::string_view program) { return fmt::format("Usage: {} [OPTIONS]\n", program); }
};

}  // namespace

void Args::augment_args(CLI::App& app, Args& into) {
  app.description("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs");
  app.formatter(std::make_shared<HelpFormatter>());
  app.set_version_flag("-V,--version", fmt::format("{} {}", kName, kVersion));
  auto utf8 = CLI::Validator(
      [](std::string& value) { return text::is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8"); },
      "", "UTF-8");
  app.add_option("-c,--config", into.config, "Configuration file path")
      ->option_text("<CONFIG>")
      ->capture_default_str()
      ->check(utf8);
  app.add_option("-l,--log-level", into.log_level, "Log level (trace, debug, info, warn, error)")
      ->option_text("<LOG_LEVEL>")
      ->check(utf8);
}

std::unique_ptr<CLI::App> Args::command(Args& into) {
  auto app = std::make_unique<CLI::App>("", std::string(kName));
  augment_args(*app, into);
  return app;
}

std::expected<Args, EarlyExit> Args::parse(int argc, char** argv) {
  Args args;
  auto app = command(args);
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(kName);
  app->name(program);
  try {
    if (auto name = option_without_value(argc, argv))
      throw CLI::ArgumentMismatch::TypedAtLeast(std::string(*name), 1, "TEXT");
    auto list = split_attached_values(argc, argv);
    app->parse(list);
  } catch (const CLI::CallForHelp&) {
    fmt::print("{}", app->help());
    return std::unexpected(EarlyExit{0, {}});
  } catch (const CLI::CallForVersion& e) {
    fmt::print("{}\n", e.what());
    return std::unexpected(EarlyExit{0, {}});
  } catch (const CLI::ParseError& e) {
    return std::unexpected(EarlyExit{
        2, fmt::format("error: {}\n\n{}\nRun with --help for more information.\n", e.what(),
                       HelpFormatter::usage_line(program))});
  }
  return args;
}

}  // namespace tarnwick::cli
