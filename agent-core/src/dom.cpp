/*
 * Keeps one process-wide object that holds string, directory and environment tables plus a flag.
 * The pointer to it is atomic, so This() reads it without a lock, while agent_mutex serialises
 * creation and destruction. Access to the tables takes the object's own mutex_, and getters hand
 * out values rather than references, so nothing points into a map once the lock is released.
 */
#include "qvacore/dom.h"

#include <atomic>

namespace QvaCore {

namespace {
std::atomic<CDom*> agent{nullptr};
std::mutex agent_mutex;
}  // namespace

CDom* CDom::This() { return agent.load(std::memory_order_acquire); }

CDom* CDom::FromID(const char* id, CDom* parent) {
  // Resolves only when the id is null or empty and no parent is given; other combinations yield
  // null.
  if ((id == nullptr || *id == '\0') && parent == nullptr) return This();
  return nullptr;
}

wxString CDom::GetWxString(const wxString& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = strings_.find(key);
  return it == strings_.end() ? wxString() : it->second;
}

std::string CDom::GetPluginWorkdir(const std::string& plugin) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = workdirs_.find(plugin);
  return it == workdirs_.end() ? std::string() : it->second;
}

bool CDom::EnvGet(const wxString& name, wxString* value) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = env_.find(name);
  if (it == env_.end()) return false;
  // A null `value` makes the call a plain existence test.
  if (value) *value = it->second;
  return true;
}

bool CDom::IsProtectingWindows() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return protecting_windows_;
}

CDom* CDom::CreateAgent() {
  std::lock_guard<std::mutex> lock(agent_mutex);
  CDom* current = agent.load();
  // Tested under agent_mutex, so concurrent callers share one object.
  if (current == nullptr) {
    current = new CDom();
    agent.store(current, std::memory_order_release);
  }
  return current;
}

void CDom::DestroyAgent() {
  std::lock_guard<std::mutex> lock(agent_mutex);
  delete agent.exchange(nullptr);
}

void CDom::SetWxString(const wxString& key, const wxString& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  strings_[key] = value;
}

void CDom::SetPluginWorkdir(const std::string& plugin, const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  workdirs_[plugin] = dir;
}

void CDom::EnvSet(const wxString& name, const wxString& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  env_[name] = value;
}

void CDom::SetProtectingWindows(bool protecting) {
  std::lock_guard<std::mutex> lock(mutex_);
  protecting_windows_ = protecting;
}

}  // namespace QvaCore
