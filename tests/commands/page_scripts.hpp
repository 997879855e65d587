#pragma once
// What the web interface's pages invoke, read from its own scripts (the
// folder web/ of the source tree).
//
//   const std::set<std::string> calls = page_calls("main.js", "toolbarPage");
//   calls.count("dismiss_toolbar")  // 1: the toolbar's page calls it

#include <set>
#include <string>
#include <vector>

namespace palvren::testing {

// Every command and plugin key that the page built by the function `root`
// of the module `entry` can invoke, following the names it uses into the
// functions, constants and imports they refer to.
std::set<std::string> page_calls(const std::string& entry, const std::string& root);

// A page of the interface: the window that shows it, and the module and
// function that build it.
struct Page {
  std::string window;
  std::string entry;
  std::string root;
};

// The panels' pages, "notification" before "toolbar".
inline const std::vector<Page> kPanelPages = {{"notification", "main.js", "notificationPage"},
                                              {"toolbar", "main.js", "toolbarPage"}};
inline const Page kMainPage = {"main", "main_page.js", "mainPage"};

}  // namespace palvren::testing
