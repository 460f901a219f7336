#!/usr/bin/env bash
# The plug-in library exports exactly the API functions, unmangled, and nothing else.
set -euo pipefail
library="$1"
expected="ovraPluginAPI_PluginNavigationControlSupportQuery_query
ovraPluginAPI_URINavigation_enable
ovraPluginAPI_cancelFileUpload
ovraPluginAPI_closeWindow
ovraPluginAPI_createCreditsString
ovraPluginAPI_createPopupWindow
ovraPluginAPI_createVersionString
ovraPluginAPI_destroyContext
ovraPluginAPI_free
ovraPluginAPI_getOptionDocs
ovraPluginAPI_initContext
ovraPluginAPI_isAPIVersionSupported
ovraPluginAPI_isExtensionSupported
ovraPluginAPI_malloc
ovraPluginAPI_notifyWindowViewChanged
ovraPluginAPI_pumpEvents
ovraPluginAPI_putClipboardContent
ovraPluginAPI_putFileDownload
ovraPluginAPI_setGlobalLogCallback
ovraPluginAPI_setGlobalPanicCallback
ovraPluginAPI_setWindowCursor
ovraPluginAPI_shutdown
ovraPluginAPI_start
ovraPluginAPI_startFileUpload
ovraPluginAPI_windowClipboardButtonPressed
ovraPluginAPI_windowNeedsClipboardButtonQuery
ovraPluginAPI_windowQualityChanged
ovraPluginAPI_windowQualitySelectorQuery"
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | LC_ALL=C sort)
if [ "$actual" != "$(echo "$expected" | LC_ALL=C sort)" ]; then
  echo "exported symbols differ:"
  diff <(echo "$expected" | LC_ALL=C sort) <(echo "$actual") || true
  exit 1
fi
echo "28 exports as expected"
