/*
 * Converts batches of span records into OTLP trace export requests and sends each one as a single
 * unary gRPC call. The resource attributes are converted once, when the exporter is constructed,
 * and the same gRPC channel and stub serve every export. Each call to export_batch builds one
 * request that carries the resource, one scope and every span in the batch. It then sends the
 * request under a deadline and reports any failure as a count of lost spans with a message.
 */
#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include "kolv/core/utf8.hpp"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "otlp.hpp"

namespace kolv::telemetry {

namespace {

namespace collector = opentelemetry::proto::collector::trace::v1;
namespace common = opentelemetry::proto::common::v1;
namespace trace = opentelemetry::proto::trace::v1;

// Protobuf string fields must hold UTF-8, or the collector refuses the whole request: one span
// with a stray byte (a peer's error reply quoted in a field, say) would lose its batch. Each
// invalid sequence becomes U+FFFD instead.
std::string utf8(const std::string& text) {
  return core::is_valid_utf8(text) ? text : core::lossy_utf8(text);
}

// Maps each field alternative onto the matching AnyValue kind. An empty (monostate) value is sent
// as the text "None", so the attribute still appears with a value.
void set_value(common::AnyValue& out, const FieldValue& value) {
  struct Visitor {
    common::AnyValue& out;
    void operator()(std::monostate) const { out.set_string_value("None"); }
    void operator()(const std::string& s) const { out.set_string_value(utf8(s)); }
    // The cutoff is INT64_MAX: 9223372036854775807 stays an integer, and 9223372036854775808 is
    // sent as that string.
    void operator()(std::uint64_t v) const {
      // OTLP integers are signed; a count past that range keeps its digits as text.
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
        out.set_int_value(static_cast<std::int64_t>(v));
      } else {
        out.set_string_value(std::to_string(v));
      }
    }
    void operator()(std::int64_t v) const { out.set_int_value(v); }
    void operator()(double v) const { out.set_double_value(v); }
    void operator()(bool v) const { out.set_bool_value(v); }
  };
  std::visit(Visitor{out}, value);
}

template <class Repeated>
void add_attributes(Repeated& out, const Fields& fields) {
  for (const auto& f : fields) {
    auto* kv = out.Add();
    kv->set_key(utf8(f.name));
    set_value(*kv->mutable_value(), f.value);
  }
}

// Writes the id big-endian into 8 bytes. For 0x0102030405060708, i=0 shifts by 56 and gives 0x01,
// and i=7 shifts by 0 and gives 0x08.
std::string span_id_bytes(std::uint64_t id) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(id >> (56 - 8 * i));
  return out;
}

// Each export_batch call creates its own request and ClientContext. The instance state is only
// read after construction.
class OtlpExporter final : public SpanExporter {
 public:
  OtlpExporter(OtlpSettings settings, Fields resource, std::string scope_name)
      : settings_(std::move(settings)), scope_name_(std::move(scope_name)) {
    add_attributes(*resource_.mutable_attributes(), resource);
    auto credentials = settings_.tls ? grpc::SslCredentials(grpc::SslCredentialsOptions())
                                     : grpc::InsecureChannelCredentials();
    // The call's authority, and the name TLS checks the certificate against, is the endpoint's
    // host:port, never what gRPC would derive from the explicit target.
    grpc::ChannelArguments args;
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, settings_.authority);
    // Lazy: creating a channel contacts nobody until the first call.
    channel_ = grpc::CreateCustomChannel(settings_.target, credentials, args);
    stub_ = collector::TraceService::NewStub(channel_);
  }

  std::optional<ExportFailure> export_batch(const std::vector<SpanData>& batch,
                                            std::chrono::milliseconds timeout) override {
    collector::ExportTraceServiceRequest request;
    // The resource message is copied into every request, because each request must be
    // self-contained.
    auto* resource_spans = request.add_resource_spans();
    *resource_spans->mutable_resource() = resource_;
    auto* scope_spans = resource_spans->add_scope_spans();
    scope_spans->mutable_scope()->set_name(utf8(scope_name_));
    for (const SpanData& span : batch) fill(*scope_spans->add_spans(), span);

    grpc::ClientContext context;
    // Takes the shorter of the two limits: a 1500ms caller timeout against the default 10000ms
    // gives a 1500ms deadline.
    context.set_deadline(std::chrono::system_clock::now() + std::min(timeout, settings_.timeout));
    for (const auto& [key, value] : settings_.headers) context.AddMetadata(key, value);
    if (settings_.gzip) context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    collector::ExportTraceServiceResponse response;
    const grpc::Status status = stub_->Export(&context, request, &response);
    // Any non-OK status counts the whole batch as lost. The message names the endpoint only in its
    // shown form, with no path, query or password.
    if (!status.ok()) {
      return ExportFailure{
          batch.size(), fmt::format("export to {} failed: status {}: {}", settings_.endpoint,
                                    static_cast<int>(status.error_code()), status.error_message())};
    }
    // A partial success: the collector kept the rest of the batch.
    const std::int64_t rejected = response.partial_success().rejected_spans();
    if (rejected > 0) {
      // A reported count is capped at the batch size: 12 rejected out of a 10-span batch reports
      // 10.
      return ExportFailure{
          std::min<std::size_t>(static_cast<std::uint64_t>(rejected), batch.size()),
          fmt::format("collector rejected {} spans: {}", rejected,
                      response.partial_success().error_message())};
    }
    // No failure and no rejected spans means the collector kept every span.
    return std::nullopt;
  }

 private:
  // The trace id is copied byte for byte. A parent span id of 0 leaves the field unset, which
  // marks a root span. Every span is sent with the INTERNAL kind.
  static void fill(trace::Span& out, const SpanData& span) {
    out.set_trace_id(
        std::string(reinterpret_cast<const char*>(span.trace_id.data()), span.trace_id.size()));
    out.set_span_id(span_id_bytes(span.span_id));
    if (span.parent_span_id != 0) out.set_parent_span_id(span_id_bytes(span.parent_span_id));
    out.set_name(utf8(span.name));
    out.set_kind(trace::Span::SPAN_KIND_INTERNAL);
    out.set_start_time_unix_nano(span.start_unix_nano);
    out.set_end_time_unix_nano(span.end_unix_nano);
    add_attributes(*out.mutable_attributes(), span.attributes);
    for (const auto& e : span.events) {
      auto* event = out.add_events();
      event->set_name(utf8(e.name));
      event->set_time_unix_nano(e.time_unix_nano);
      add_attributes(*event->mutable_attributes(), e.attributes);
    }
  }

  OtlpSettings settings_;
  std::string scope_name_;
  // Filled once in the constructor and copied into each request.
  opentelemetry::proto::resource::v1::Resource resource_;
  // The channel is kept alongside the stub created from it.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<collector::TraceService::Stub> stub_;
};

}  // namespace

std::unique_ptr<SpanExporter> make_otlp_exporter(OtlpSettings settings, Fields resource,
                                                 std::string scope_name) {
  return std::make_unique<OtlpExporter>(std::move(settings), std::move(resource),
                                        std::move(scope_name));
}

}  // namespace kolv::telemetry
