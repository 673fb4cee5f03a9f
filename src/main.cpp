// Process entry: the async runtime, the command line and the start-up order.

#include "config/config.hpp"
#include "config/error.hpp"
#include "config/utf8.hpp"
#include "http/served_listener.hpp"
#include "http/server.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "runtime/runtime.hpp"
#include "server/app_state.hpp"
#include "server/bind_address.hpp"
#include "server/router.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace tarnwick {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kName = "tarnwick";
constexpr std::string_view kVersion = "0.1.0";

// Start-up ended before serving: what to write to standard error and the exit status.
struct EarlyExit {
  int status = 0;
  std::string message;
};

// ---------------------------------------------------------------------------
// Command line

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

// The parsed command line.
struct Args {
  std::string config = "tarnwick.yaml";
  std::optional<std::string> log_level;

  // Adds the options, the texts and the help and version flags to a command named tarnwick.
  static void augment_args(CLI::App& app, Args& into) {
    app.description("Local LLM preprocessor - guards the boundary between workspace and remote inference APIs");
    app.formatter(std::make_shared<HelpFormatter>());
    app.set_version_flag("-V,--version", fmt::format("{} {}", kName, kVersion));
    auto utf8 = CLI::Validator(
        [](std::string& value) { return config::is_valid_utf8(value) ? std::string() : std::string("value is not valid UTF-8"); },
        "", "UTF-8");
    app.add_option("-c,--config", into.config, "Configuration file path")
        ->option_text("<CONFIG>")
        ->capture_default_str()
        ->check(utf8);
    app.add_option("-l,--log-level", into.log_level, "Log level (trace, debug, info, warn, error)")
        ->option_text("<LOG_LEVEL>")
        ->check(utf8);
  }

  static std::unique_ptr<CLI::App> command(Args& into) {
    auto app = std::make_unique<CLI::App>("", std::string(kName));
    augment_args(*app, into);
    return app;
  }

  // Help and version are printed here and end start-up with 0; usage errors with 2.
  static std::expected<Args, EarlyExit> parse(int argc, char** argv) {
    Args args;
    auto app = command(args);
    const std::string program =
        argc > 0 ? std::filesystem::path(argv[0]).filename().string() : std::string(kName);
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
};

// ---------------------------------------------------------------------------
// Runtime

// Runs a routine on the calling thread, off the workers.
template <typename T>
T block_on(asio::awaitable<T> routine) {
  asio::io_context here(1);
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(here, std::move(routine), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
  });
  here.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

// ---------------------------------------------------------------------------
// Start-up

// "Error: " and the debug form of a start-up failure, status 1.
template <typename E>
std::unexpected<EarlyExit> failed(const E& error) {
  return std::unexpected(EarlyExit{1, fmt::format("Error: {}\n", error.debug())});
}

// A listener on `endpoint`. SO_REUSEADDR lets a restart bind while old
// connections linger in TIME_WAIT; on Linux it does not let two listeners
// share the address, so a second instance still fails with AddrInUse.
std::expected<void, config::IoError> listen_on(asio::ip::tcp::acceptor& acceptor,
                                               const asio::ip::tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(config::IoError::from_errno(ec.value()));
  return {};
}

asio::awaitable<std::expected<void, EarlyExit>> async_main(int argc, char** argv, runtime::Runtime& runtime) {
  auto args = Args::parse(argc, argv);
  if (!args) co_return std::unexpected(std::move(args.error()));

  auto config = config::Config::load(args->config);
  if (!config) co_return failed(config.error());

  auto logging = log::setup({.directive = args->log_level.value_or(config->logging.level),
                             .file = config->logging.file});
  if (!logging) {
    co_return std::unexpected(
        EarlyExit{1, fmt::format("initializing rolling file appender failed: {}\n", logging.error())});
  }

  log::info("tarnwick", "Starting TARNWICK v{}", kVersion);
  log::info("tarnwick", "Configuration loaded from: {}", args->config);

  auto created = server::AppState::create(runtime.workers(), std::move(*config));
  if (!created) co_return failed(created.error());
  const asio::ip::tcp::endpoint endpoint = created->second;
  http::Handler router = server::build_router(std::make_shared<const server::AppState>(std::move(created->first)));

  log::info("tarnwick::server", "Starting TARNWICK proxy server on {}", server::format_endpoint(endpoint));
  asio::ip::tcp::acceptor listener(co_await asio::this_coro::executor);
  if (auto listening = listen_on(listener, endpoint); !listening) co_return failed(listening.error());

  auto served = http::ServedListener::start(runtime, listener, router);
  if (!served) co_return failed(config::IoError::from_errno(served.error().value()));
  // Serving goes on until a listener stops for good.
  (*served)->wait_any_ended();
  co_return failed(config::IoError{"Other", 0, "Server error: the listener stopped accepting"});
}

int run(int argc, char** argv) {
  // A closed standard output or a peer gone away must not kill the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<runtime::Runtime> runtime;
  try {
    runtime.emplace(runtime::usable_cpus());
  } catch (const std::exception& e) {
    fmt::print(stderr, "Failed building the Runtime: {}\n", e.what());
    return 1;
  }

  std::expected<void, EarlyExit> outcome;
  try {
    outcome = block_on(async_main(argc, argv, *runtime));
  } catch (const std::exception& e) {
    outcome = std::unexpected(EarlyExit{1, fmt::format("Error: {}\n", e.what())});
  }
  runtime.reset();
  log::shutdown();  // the file output writes what is still queued

  if (outcome) return 0;
  std::fputs(outcome.error().message.c_str(), stderr);
  return outcome.error().status;
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) { return tarnwick::run(argc, argv); }
