/*
 * Puts a Node behind the tavixInterface remote-node interfaces, so that callers of those
 * interfaces need not name the Node type. The factory creates a Node and gives it to an adapter,
 * which forwards each request to it and shuts it down on destruction. A client made through the
 * adapter wraps a ServiceClient whose ownership it shares.
 */
#include "tavixsdk/relayon/remote_node.h"

#include <utility>

#include "tavixsdk/relayon/node.h"

namespace tavixsdk::relayon {

namespace {

using utils::Value;

class Client final : public tavixInterface::RemoteClient {
 public:
  explicit Client(std::shared_ptr<ServiceClient> client) : client_(std::move(client)) {}
  std::optional<Value> call(const std::string& action, const std::vector<Value>& args,
                            double timeout_sec) override {
    // The action name is resolved on every call, so one client can serve several actions of its
    // service.
    return client_->action(action)(Value::tuple(args), {}, timeout_sec);
  }

 private:
  std::shared_ptr<ServiceClient> client_;
};

class RemoteNodeOverNode final : public tavixInterface::RemoteNode {
 public:
  explicit RemoteNodeOverNode(std::shared_ptr<Node> node) : node_(std::move(node)) {}
  ~RemoteNodeOverNode() override {
    // Destructors are noexcept by default: a std::exception escaping from shutdown would terminate
    // the process, so it is logged instead.
    try {
      node_->shutdown();
    } catch (const std::exception& e) {
      node_->logger().error(e.what());
    }
  }
  RemoteNodeOverNode(const RemoteNodeOverNode&) = delete;
  RemoteNodeOverNode& operator=(const RemoteNodeOverNode&) = delete;

  bool service_is_ready(const std::string& service, int max_retries) override {
    return node_->service_is_ready(service, std::nullopt, nullptr, max_retries);
  }
  std::optional<Value> call_service(const std::string& service, const std::string& action,
                                    const std::vector<Value>& args, double timeout_sec) override {
    return node_->call_service(service, action, Value::tuple(args), {}, timeout_sec);
  }
  std::shared_ptr<tavixInterface::RemoteClient> create_client(const std::string& service,
                                                              double timeout, double interval,
                                                              bool quiet) override {
    auto client = node_->create_client(service, timeout, interval, quiet);
    // Failure has to stay visible as a null result; wrapping the null pointer would give a
    // non-null Client whose call dereferences it.
    if (!client) return nullptr;
    return std::make_shared<Client>(std::move(client));
  }
  void logError(const std::string& message) override { node_->logger().error(message); }

 private:
  std::shared_ptr<Node> node_;
};

class Factory final : public tavixInterface::RemoteNodeFactory {
 public:
  std::unique_ptr<tavixInterface::RemoteNode> create(const std::string& name,
                                                     const std::string& log_level) override {
    return std::make_unique<RemoteNodeOverNode>(Node::create(name, 0, log_level));
  }
};

}  // namespace

std::shared_ptr<tavixInterface::RemoteNodeFactory> remoteNodeFactory() {
  return std::make_shared<Factory>();
}

}  // namespace tavixsdk::relayon
