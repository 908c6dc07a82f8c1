#include "TamselUI/kit/NativeQueryState.hpp"

namespace tamsel_ui {

template class NativeQueryState<NativeAccountOverview>;
template class NativeQueryState<NativeAuthIdentity>;
template class NativeQueryState<NativeCreditOverview>;
template class NativeQueryState<NativeZoomSnapshot>;
template class NativeQueryState<NativeDeviceProfilesSnapshot>;
template class NativeQueryState<NativeAppearanceSnapshot>;
template class NativeQueryState<NativeRecentHistorySnapshot>;

}  // namespace tamsel_ui
