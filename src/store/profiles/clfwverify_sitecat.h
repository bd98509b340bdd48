// The URL category list (sitecat_cats.dat): the categories with the list's
// serial, time of last change and language, in the gzip container.
#pragma once

#include "records/sitecat/sitecat.h"

constexpr const char* kSitecatFile = "/vekmar/config/firewall/sitecat_cats.dat";
constexpr const char* kSitecatTemp = "/vekmar/config/firewall/sitecat_cats.tmp";
constexpr int kSitecatSerialSize = 16;

// Saves the list (0640, root:daemon) and tells the web proxy (SIGURG).
// `serial` holds 16 bytes (or is NULL).  0; the packer's error minus 1000;
// the container writer's error minus 2000 (the old file stays).
int clfwverify_save_cat_list(const sitecat_cat* list, const void* serial, vku32 last_mod_time, const char* lingua);
// Reads the list (released with free_cat_list), its serial into the
// caller's 16-byte buffer, its time and a new language text (free()).  A
// missing file gives no list, an empty serial, time 0, language "pt_br" and
// 0; a load error minus 1000; a parse error minus 2000 (nothing handed out).
int clfwverify_load_cat_list_ex(sitecat_cat** list, void* serial, vku32* last_mod_time, char** lingua, bool load_icons);
// The same with the icons loaded.
int clfwverify_load_cat_list(sitecat_cat** list, void* serial, vku32* last_mod_time, char** lingua);
