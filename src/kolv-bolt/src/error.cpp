#include "kolv/bolt/error.hpp"

namespace kolv::bolt {

bool BoltError::transient() const {
  if (kind != Kind::Server || !code.starts_with("Neo.TransientError.")) return false;
  // These two report that a client ended the transaction: running it again would undo the
  // intent of whoever stopped it.
  return code != "Neo.TransientError.Transaction.Terminated" &&
         code != "Neo.TransientError.Transaction.LockClientStopped";
}

bool BoltError::stale_route() const {
  return kind == Kind::Server && (code == "Neo.ClientError.Cluster.NotALeader" ||
                                  code == "Neo.ClientError.General.ForbiddenOnReadOnlyDatabase");
}

std::string BoltError::display() const {
  if (kind == Kind::Server) return code + ": " + message;
  return message;
}

}  // namespace kolv::bolt
