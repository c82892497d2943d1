#pragma once

// The transport's side of Cyclone DDS: one owner for entity handles, one for
// QoS objects, one return-code checker, and the participant factory that
// honours the loopback override. Private to the pub/sub packages; public
// headers never include it.

#include <dds/dds.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tavixsdk::relayon::detail {

/// A failure reported by DDS. what() reads "[DDS_RETCODE_…] <what the kit
/// was doing>"; code() is the return code.
class DdsError : public std::runtime_error {
 public:
  DdsError(dds_return_t code, std::string_view doing);
  dds_return_t code() const { return code_; }

 private:
  dds_return_t code_;
};

/// "DDS_RETCODE_BAD_PARAMETER" for DDS_RETCODE_BAD_PARAMETER, and so on.
std::string retcodeName(dds_return_t code);

/// Returns `rc` when it is not an error.
/// \throws DdsError for a negative `rc`.
dds_return_t checkDds(dds_return_t rc, std::string_view doing);

/// Marks the calling thread, while it lives, as running a listener of DDS's
/// (a callback DDS calls from its receive thread, or from inside a write for
/// the readers of this process). DDS deletes a reader or writer only once its
/// collector has seen every thread inside DDS move on, and such a thread is
/// inside DDS until the listener returns: a deletion there would wait for
/// itself. So entities released on such a thread are deleted by the
/// transport's releasing thread instead (Entity::reset, releaseLater).
class ListenerScope {
 public:
  ListenerScope();
  ~ListenerScope();
  ListenerScope(const ListenerScope&) = delete;
  ListenerScope& operator=(const ListenerScope&) = delete;
};

/// Whether the calling thread runs a listener (ListenerScope).
bool insideListener();

/// Runs `release` on the transport's releasing thread, after what was handed
/// to it before: one thread for the process, started on first use. For
/// releases that must not wait where they are asked for (inside a listener,
/// or for a callback still running). A failing `release` is logged.
void releaseLater(std::function<void()> release) noexcept;

/// Owns one DDS entity handle and deletes it (with its children) when it
/// dies or is reset; inside a listener (ListenerScope) the releasing thread
/// deletes it, soon after. Move-only; 0 is the empty value.
class Entity {
 public:
  Entity() = default;
  /// Takes `handle` over; a negative handle throws (and owns nothing).
  /// \throws DdsError for a negative `handle`.
  Entity(dds_entity_t handle, std::string_view doing);
  ~Entity();
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;
  Entity(Entity&& other) noexcept;
  Entity& operator=(Entity&& other) noexcept;

  dds_entity_t get() const { return handle_; }
  explicit operator bool() const { return handle_ > 0; }
  /// Lets go of the entity: deleted now, or by the releasing thread inside a
  /// listener. An empty owner does nothing.
  void reset() noexcept;

 private:
  dds_entity_t handle_ = 0;
};

/// Owns one dds_qos_t.
class Qos {
 public:
  Qos();
  ~Qos();
  Qos(const Qos&) = delete;
  Qos& operator=(const Qos&) = delete;
  Qos(Qos&& other) noexcept;
  Qos& operator=(Qos&& other) noexcept;
  dds_qos_t* get() const { return qos_; }

 private:
  dds_qos_t* qos_;
};

/// Owns one dds_listener_t.
struct ListenerDeleter {
  void operator()(dds_listener_t* listener) const { dds_delete_listener(listener); }
};
using Listener = std::unique_ptr<dds_listener_t, ListenerDeleter>;

/// The participant of a node: QoS with the entity name alone. On its first
/// use in a domain, when the kit setting `dds_interfaces` is "loopback", the
/// domain is created with the loopback document (and kept for the life of
/// the process), so no participant of the kit ever uses a real card
/// whatever CYCLONEDDS_URI says.
/// \throws std::invalid_argument for an unknown `dds_interfaces` value or a
/// negative domain (DDS would read it as its default domain); DdsError when
/// DDS refuses the domain or the participant.
std::shared_ptr<Entity> createParticipant(std::int32_t domain_id, const std::string& name);

/// Applies the loopback override to `domain_id` (see createParticipant);
/// for programs that create their own participants (discovery).
void prepareDomain(std::int32_t domain_id);

}  // namespace tavixsdk::relayon::detail
