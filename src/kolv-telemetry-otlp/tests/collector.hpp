// An OTLP trace collector in the test process, on a loopback port: keeps every request it
// could read. A request it cannot read (text that is not UTF-8, say) fails as with any
// collector, before it reaches the service.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace kolv::telemetry {

class Collector {
 public:
  using Request = opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest;

  Collector() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~Collector() { server_->Shutdown(); }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> requests() { return service_.requests(); }

 private:
  class Service final : public opentelemetry::proto::collector::trace::v1::TraceService::Service {
   public:
    grpc::Status Export(
        grpc::ServerContext*, const Request* request,
        opentelemetry::proto::collector::trace::v1::ExportTraceServiceResponse*) override {
      std::lock_guard lock(mutex_);
      requests_.push_back(*request);
      return grpc::Status::OK;
    }
    std::vector<Request> requests() {
      std::lock_guard lock(mutex_);
      return requests_;
    }

   private:
    std::mutex mutex_;
    std::vector<Request> requests_;
  };

  Service service_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace kolv::telemetry
