// The signature updater's status documents: round trips, the readers'
// defaults and required elements, and the release of variable lists.
#include "records/filters/sigmatch_doc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "records/libera.h"
#include "support/docfixtures.h"
#include "support/recfixtures.h"

namespace {

template <typename T, typename Pack>
std::string pack_rec(Pack pack, const T& rec) {
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(pack(&text, &len, &rec), 0);
  return take_doc(text, len);
}

TEST(SnortDownStatus, EightDecimalsAndRequiredElements) {
  download_update_status in{42.5, BASE_DOWNLOAD_INSTALING};
  std::string doc = pack_rec(empacota_snort_download_status, in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc, "<snort_down_status><down_prog>42.50000000</down_prog><down_status>2</down_status>"));
  download_update_status back{};
  ASSERT_EQ(desempacota_snort_download_status(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_EQ(back.down_prog, 42.5);
  EXPECT_EQ(back.down_status, BASE_DOWNLOAD_INSTALING);
  EXPECT_EQ(pack_rec(empacota_snort_download_status, back), doc);

  struct Case {
    const char* doc;
    int rc;
  } cases[] = {
      {"<data><snort_down_status><down_prog>0.12345678</down_prog><down_status>5</down_status></snort_down_status>"
       "</data>",
       0},
      {"<data><snort_down_status><down_status>5</down_status></snort_down_status></data>", -5},
      {"<data><snort_down_status><down_prog>1</down_prog></snort_down_status></data>", -5},
      {"<data><snort_down_status>", -2},
  };
  for (const Case& c : cases) {
    download_update_status r{};
    EXPECT_EQ(desempacota_snort_download_status(c.doc, static_cast<int>(std::strlen(c.doc)), &r), c.rc) << c.doc;
  }
  EXPECT_EQ(desempacota_snort_download_status(nullptr, 5, &back), -3);
  EXPECT_EQ(desempacota_snort_download_status(doc.c_str(), 0, &back), -3);
  EXPECT_EQ(desempacota_snort_download_status(doc.c_str(), static_cast<int>(doc.size()), nullptr), -3);
  char* text = nullptr;
  int len = 0;
  EXPECT_EQ(empacota_snort_download_status(&text, &len, nullptr), -3);
  EXPECT_EQ(empacota_snort_download_status(nullptr, &len, &in), -3);
}

TEST(BpfDownloadStatus, RoundTripAndOptionalElements) {
  clfwbpf_download_status in{1700000000, 1700000100, -1, 9000000000LL, 7, "server refused"};
  std::string doc = pack_rec(empacota_bpf_download_status, in);
  expect_valid_doc(doc);
  EXPECT_TRUE(has(doc,
                  "<bpf_download_status><last_ids_update>1700000000</last_ids_update><last_app_flts_update>"
                  "1700000100</last_app_flts_update><last_failed_donwload>-1</last_failed_donwload>"
                  "<ids_update_ver>9000000000</ids_update_ver><app_flts_update_ver>7</app_flts_update_ver>"
                  "<last_error_reason>server refused</last_error_reason></bpf_download_status>"));
  clfwbpf_download_status back{};
  ASSERT_EQ(desempacota_bpf_download_status(doc.c_str(), static_cast<int>(doc.size()), &back), 0);
  EXPECT_EQ(pack_rec(empacota_bpf_download_status, back), doc);

  // Only the reason: every number 0.
  const std::string only =
      "<data><bpf_download_status><last_error_reason>timeout</last_error_reason>"
      "</bpf_download_status></data>";
  ASSERT_EQ(desempacota_bpf_download_status(only.c_str(), static_cast<int>(only.size()), &back), 0);
  EXPECT_EQ(back.last_ids_update + back.last_app_flts_update + back.last_failed_donwload + back.ids_update_ver +
                back.app_flts_update_ver,
            0);
  EXPECT_STREQ(back.last_error_reason, "timeout");
  // A reason longer than its field is cut to 99 characters.
  const std::string longer = "<data><bpf_download_status><last_error_reason>" + std::string(150, 'r') +
                             "</last_error_reason></bpf_download_status></data>";
  ASSERT_EQ(desempacota_bpf_download_status(longer.c_str(), static_cast<int>(longer.size()), &back), 0);
  EXPECT_EQ(std::string(back.last_error_reason), std::string(99, 'r'));
  EXPECT_EQ(desempacota_bpf_download_status("\0x", 2, &back), -2);
  EXPECT_EQ(desempacota_bpf_download_status(nullptr, 0, &back), -3);
}

TEST(BpfDownloadConf, DefaultsAndRoundTrip) {
  struct Case {
    const char* doc;
    vki32 week, hour, minute;
  } cases[] = {
      {"<data><bpf_download_conf/></data>", 127, 1, 1},
      {"<data><bpf_download_conf><hour>23</hour></bpf_download_conf></data>", 127, 23, 1},
      {"<data><bpf_download_conf><week_flags>0</week_flags><hour>0</hour><minute>59</minute></bpf_download_conf>"
       "</data>",
       0, 0, 59},
  };
  for (const Case& c : cases) {
    clfwbpf_download_conf r{};
    ASSERT_EQ(desempacota_bpf_download_conf(c.doc, static_cast<int>(std::strlen(c.doc)), &r), 0) << c.doc;
    EXPECT_EQ(r.week_flags, c.week) << c.doc;
    EXPECT_EQ(r.hour, c.hour) << c.doc;
    EXPECT_EQ(r.minute, c.minute) << c.doc;
    std::string doc = pack_rec(empacota_bpf_download_conf, r);
    expect_valid_doc(doc);
    clfwbpf_download_conf again{};
    ASSERT_EQ(desempacota_bpf_download_conf(doc.c_str(), static_cast<int>(doc.size()), &again), 0);
    EXPECT_EQ(pack_rec(empacota_bpf_download_conf, again), doc);
  }
  clfwbpf_download_conf r{};
  EXPECT_EQ(desempacota_bpf_download_conf("<data>", 6, &r), -2);
  EXPECT_EQ(desempacota_bpf_download_conf("", 0, &r), -3);
}

TEST(SnortVars, ReleasedThroughTheirRows) {
  fwsigmatch_var* head = nullptr;
  for (int i = 0; i < 3; i++) {
    auto* v = new_rec<fwsigmatch_var>();
    v->name = i == 1 ? nullptr : rec_strdup("HOME_NET");
    v->value = rec_strdup("any");
    v->next = head;
    head = v;
  }
  free_snort_conf_vars(&head);
  EXPECT_EQ(head, nullptr);
  free_snort_conf_vars(&head);
  free_snort_conf_vars(nullptr);
}

}  // namespace
