#include "TamselUI/surfaces/find-on-page/FindOnPageState.hpp"

#include <utility>

namespace tamsel_ui {

std::shared_ptr<FindOnPageState> FindOnPageState::make(std::shared_ptr<NativeBridge> bridge,
                                                       dispatch::MainQueue& queue) {
  return std::make_shared<FindOnPageState>(std::move(bridge), queue);
}

FindOnPageState::FindOnPageState(std::shared_ptr<NativeBridge> bridge, dispatch::MainQueue& queue)
    : bridge_(std::move(bridge)), queue_(queue) {}

void FindOnPageState::connect() {
  std::weak_ptr<FindOnPageState> weak = weak_from_this();
  const auto& scope = bridge_->scope();
  std::vector<dispatch::Cancellable> next;
  next.push_back(bridge_->subscribe<NativeFindOnPagePresentation>(
      "ui.findOnPage", scope.windowId + ":" + scope.layerId, std::nullopt,
      [weak](std::optional<NativeFindOnPagePresentation> presentation) {
        auto self = weak.lock();
        if (self && presentation) self->present(*presentation);
      }));
  next.push_back(bridge_->subscribe("chat.pageFindResults", scope.layerId, [weak](const NativeValue& body) {
    if (auto self = weak.lock()) self->receiveResults(body);
  }));
  subscriptions_ = std::move(next);
  if (draftPending_) deferSearch();
}

void FindOnPageState::disconnect() {
  subscriptions_.clear();
  // The owed search stays owed: the next connect arms it again.
  cancelSearch();
}

void FindOnPageState::present(const NativeFindOnPagePresentation& presentation) {
  const bool generationChanged = presentation.generation != generation_;
  const bool focusChanged = presentation.focus != mainFocus_;
  const bool seedChanged = presentation.selectionSeed != selectionSeed_;
  if (generationChanged || focusChanged) typed_ = false;
  generation_ = presentation.generation;
  selectionSeed_ = presentation.selectionSeed;
  mainFocus_ = presentation.focus;
  if (generationChanged || (seedChanged && !typed_)) {
    cancelSearch();
    draftPending_ = false;
    query = presentation.query;
    results = std::nullopt;
    focusRevision = focusRevision.get() + 1;
  } else if (focusChanged) {
    focusRevision = focusRevision.get() + 1;
  }
}

void FindOnPageState::receiveResults(const NativeValue& body) {
  // Counts for any other text answer a search the user has moved past.
  auto answered = body["query"].string();
  if (!answered || *answered != query.get()) return;
  auto decoded = body["results"].decode<NativeFindOnPageResults>();
  results = decoded.ok() ? std::optional<NativeFindOnPageResults>(std::move(*decoded)) : std::nullopt;
}

void FindOnPageState::edit(const std::string& text) {
  if (text == query.get()) return;
  query = text;
  typed_ = true;
  draftPending_ = true;
  results = std::nullopt;
  cancelSearch();
  if (text.empty()) {
    send("search");
  } else {
    deferSearch();
  }
}

void FindOnPageState::step(const char* action) {
  if (query->empty()) return;
  // The owed search goes first: stepping through matches of an older text
  // would land on the wrong one.
  send(searchPending() ? "search" : action);
}

void FindOnPageState::close() {
  cancelSearch();
  draftPending_ = false;
  bridge_->command("ui", "closeFindOnPage", NativeObject{{"generation", generation_}});
}

void FindOnPageState::send(const char* action) {
  cancelSearch();
  draftPending_ = false;
  bridge_->command("ui", "findOnPage",
                   NativeObject{{"generation", generation_}, {"query", query.get()}, {"action", action}});
}

void FindOnPageState::deferSearch() {
  cancelSearch();
  std::weak_ptr<FindOnPageState> weak = weak_from_this();
  pendingSearch_ = queue_.postAfter(kSearchDelaySeconds, [weak] {
    if (auto self = weak.lock()) self->send("search");
  });
}

NativeValue FindOnPageState::reloadState() const {
  return NativeObject{
      {"generation", generation_}, {"query", query.get()}, {"typed", typed_}, {"pending", draftPending_}};
}

void FindOnPageState::restore(const NativeValue& state) {
  auto savedGeneration = state["generation"].number();
  if (!savedGeneration || *savedGeneration != generation_) return;
  query = state["query"].string().value_or(query.get());
  typed_ = state["typed"].boolean().value_or(typed_);
  draftPending_ = state["pending"].boolean().value_or(false);
  if (draftPending_) deferSearch();
}

}  // namespace tamsel_ui
