#include "kolv/telemetry_otlp/setup.hpp"

#include <grpc/grpc.h>
#include <grpc/support/log.h>
#include <pthread.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kolv/telemetry/batch.hpp"
#include "kolv/telemetry/registry.hpp"
#include "kolv/telemetry/resource.hpp"
#include "otlp.hpp"

namespace kolv::telemetry {

namespace {

constexpr std::string_view kTarget = "kolv_telemetry";
constexpr std::string_view kScope = "kolv";

struct Provider {
  std::shared_ptr<BatchSpanProcessor> processor;
  std::shared_ptr<Registry> registry;
  std::vector<std::string> header_values;  // kept out of gRPC's log lines
};

// Written once by the first successful init and never freed: neither exit nor a forked
// child may wait on an export thread.
std::atomic<Provider*> g_provider{nullptr};

// Never nested elsewhere: each of these is released before another is taken.
void lock_for_fork() {
  detail::subscriber_mutex().lock();
  if (Provider* p = g_provider.load()) {
    p->registry->fork_mutex().lock();
    p->processor->fork_mutex().lock();
  }
}

void unlock_in_parent() {
  if (Provider* p = g_provider.load()) {
    p->processor->fork_mutex().unlock();
    p->registry->fork_mutex().unlock();
  }
  detail::subscriber_mutex().unlock();
}

// The child has no export thread and must not touch the parent's gRPC channel: its spans
// are dropped.
void unlock_in_child() {
  if (Provider* p = g_provider.load()) {
    p->processor->abandon_after_fork();
    p->processor->fork_mutex().unlock();
    p->registry->fork_mutex().unlock();
  }
  detail::subscriber_mutex().unlock();
}

// gRPC's own log lines become events of the tracing facility. Its traces (GRPC_TRACE) print
// the metadata of each call, so the header values are cut out first.
void forward_grpc_log(gpr_log_func_args* args) {
  Level level = Level::Error;
  if (args->severity == GPR_LOG_SEVERITY_DEBUG) level = Level::Debug;
  if (args->severity == GPR_LOG_SEVERITY_INFO) level = Level::Info;
  std::string message = args->message ? args->message : "";
  if (const Provider* p = g_provider.load()) message = redact(std::move(message), p->header_values);
  event(0, level, "grpc", message);
}

}  // namespace

Result<void> init(const config::TelemetryConfig& config) {
  auto settings = export_settings_from_env(config.otlp_endpoint);
  if (!settings) return std::unexpected(KolvError::config("OTLP exporter: " + settings.error()));
  Fields resource = build_resource(config.service_name);
  if (auto ok = check_resource(resource); !ok) {
    return std::unexpected(KolvError::config("OTLP exporter: " + ok.error()));
  }
  std::vector<std::string> header_values;
  for (const auto& header : settings->exporter.headers) header_values.push_back(header.second);
  // Before the exporter starts gRPC, so that none of its lines reaches standard error as is;
  // until a subscriber is installed they go nowhere.
  gpr_set_log_function(&forward_grpc_log);
  auto exporter =
      make_otlp_exporter(std::move(settings->exporter), std::move(resource), std::string(kScope));
  // gRPC's tracers (GRPC_TRACE, read when the exporter started gRPC) dump each call's metadata
  // and frames, as text, in hex and cut across lines, beyond what any redaction recognises:
  // with headers to keep secret they are turned off.
  if (!header_values.empty()) grpc_tracer_set_enabled("all", 0);
  auto provider = std::make_unique<Provider>();
  provider->header_values = std::move(header_values);
  provider->processor = std::make_shared<BatchSpanProcessor>(std::move(exporter), settings->batch);
  provider->registry =
      std::make_shared<Registry>(ConsoleLayer(LogFilter::from_env(), console_colour_from_env()),
                                 OtelBridge(provider->processor));

  Provider* expected = nullptr;
  if (!g_provider.compare_exchange_strong(expected, provider.get())) {
    provider->processor->shutdown();
    return std::unexpected(KolvError::config("telemetry already initialized"));
  }
  Provider* installed = provider.release();
  pthread_atfork(&lock_for_fork, &unlock_in_parent, &unlock_in_child);
  set_subscriber(installed->registry);
  return {};
}

void shutdown() {
  Provider* p = g_provider.load();
  if (p == nullptr) return;
  if (auto failed = p->processor->shutdown()) {
    event(0, Level::Warn, kTarget, "failed to shutdown telemetry provider",
          Fields{{"error", *failed}});
  }
}

}  // namespace kolv::telemetry
