# The webview automation service and the webview tool dispatcher: no toolkit
# and no network, so they are tested with the in-memory shell.
tamo_module(ide_webview
  SOURCES webview_svc.cpp webview_page_scripts.cpp webview_tools.cpp
  DEPS tamo_ide_tools tamo_shell Boost::url fmt::fmt)
