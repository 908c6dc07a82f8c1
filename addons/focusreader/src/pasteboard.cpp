// Saving the user's pasteboard under a "pb-" token while the host pastes its
// own text through it, and putting it back afterwards.

#include "platform/ui/pasteboard.hpp"
#include "addons/focusreader/src/focusreader.hpp"

namespace focusreader {
namespace {

constexpr std::size_t kSnapshotLimit = 16 * 1024 * 1024;

using Items = std::vector<std::shared_ptr<ui::PasteboardItem>>;

class PasteboardStash {
 public:
  static PasteboardStash& shared() {
    static auto* stash = new PasteboardStash();
    return *stash;
  }
  std::string Store(Items items) {
    std::lock_guard lock(mutex_);
    std::string token = "pb-" + std::to_string(++counter_);
    entries_[token] = std::move(items);
    return token;
  }
  void Put(const std::string& token, Items items) {
    std::lock_guard lock(mutex_);
    entries_[token] = std::move(items);
  }
  std::optional<Items> Take(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    Items items = std::move(it->second);
    entries_.erase(it);
    return items;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Items> entries_;
  std::uint64_t counter_ = 0;
};

}  // namespace

Napi::Value PasteboardChangeCountJS(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), static_cast<double>(ui::Pasteboard::general().changeCount()));
}

Napi::Value PasteboardSnapshotJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto& board = ui::Pasteboard::general();
  Items saved;
  std::size_t total = 0;
  bool partial = false;
  for (const auto& item : board.pasteboardItems()) {
    auto copy = std::make_shared<ui::PasteboardItem>();
    bool any = false;
    for (const auto& type : item->types()) {
      if (total > kSnapshotLimit - 1) {
        partial = true;
        break;
      }
      auto data = item->string(type);
      if (!data) continue;
      if (total + data->size() > kSnapshotLimit) {
        partial = true;
        break;
      }
      total += data->size();
      copy->setString(std::move(*data), type);
      any = true;
    }
    if (any) saved.push_back(copy);
    if (partial) break;
  }
  auto itemCount = saved.size();
  std::string token = PasteboardStash::shared().Store(std::move(saved));
  auto result = Napi::Object::New(env);
  result.Set("token", Napi::String::New(env, token));
  result.Set("changeCount", Napi::Number::New(env, static_cast<double>(board.changeCount())));
  result.Set("itemCount", Napi::Number::New(env, static_cast<double>(itemCount)));
  result.Set("partial", Napi::Boolean::New(env, partial));
  return result;
}

Napi::Value PasteboardRestoreJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  if (!ArgsMatch(info, {ArgKind::string})) return Napi::Boolean::New(env, false);
  std::string token = info[0].As<Napi::String>().Utf8Value();
  auto items = PasteboardStash::shared().Take(token);
  if (!items) return Napi::Boolean::New(env, false);
  auto& board = ui::Pasteboard::general();
  board.clearContents();
  if (items->empty()) return Napi::Boolean::New(env, true);
  bool written = board.writeObjects(*items);
  // A refused write must not lose the user's clipboard with it: the copy
  // stays under its token for another try.
  if (!written) PasteboardStash::shared().Put(token, std::move(*items));
  return Napi::Boolean::New(env, written);
}

Napi::Value PasteboardDiscardSnapshotJS(const Napi::CallbackInfo& info) {
  if (ArgsMatch(info, {ArgKind::string})) PasteboardStash::shared().Take(info[0].As<Napi::String>().Utf8Value());
  return info.Env().Undefined();
}

Napi::Value PasteboardWriteTextJS(const Napi::CallbackInfo& info) {
  auto env = info.Env();
  auto& board = ui::Pasteboard::general();
  if (!ArgsMatch(info, {ArgKind::string})) return Napi::Number::New(env, static_cast<double>(board.changeCount()));
  board.clearContents();
  auto item = std::make_shared<ui::PasteboardItem>();
  item->setString(info[0].As<Napi::String>().Utf8Value(), ui::pasteboardType::string);
  board.writeObjects({item});
  return Napi::Number::New(env, static_cast<double>(board.changeCount()));
}

}  // namespace focusreader
