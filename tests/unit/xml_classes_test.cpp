// The agent core library's own configuration elements: names, defaults, lists, round trips.

#include <gtest/gtest.h>

#include <string>

#include "qvacore/xmlclasses.h"

using namespace QvaCore;

namespace {

// Copies the UTF-8 bytes into a std::string, since the buffer utf8_str() returns does not outlive
// the expression; gtest can then compare and print plain text.
std::string utf8(const wxString& text) { return std::string(text.utf8_str()); }
// Starts every text that toString() is expected to give, line break included.
constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

TEST(XmlClasses, DefaultsAsPrinted) {
  struct Case {
    XMLObject* object;
    const char* printed;
  };
  // The table below keeps plain pointers to these objects, so they are declared before it and
  // outlive it.
  CScanStatus status;
  CNotificationConfiguration notification;
  CSchedules schedules;
  CProxyConfigurations proxies;
  CFeatures features;
  // An element prints its attributes even while they hold their defaults, as
  // popupTimeoutSeconds="30" shows; a list without elements prints as a single empty tag.
  const Case cases[] = {
      {&status,
       "<ScanStatus status=\"0\" scanType=\"0\" progress=\"0\" startTime=\"0\" endTime=\"0\" "
       "scannedCount=\"0\" detectedCount=\"0\" errorCode=\"0\"/>\n"},
      {&notification,
       "<NotificationConfiguration enabled=\"false\" displayPopup=\"false\" "
       "popupTimeoutSeconds=\"30\" title=\"\" message=\"\"/>\n"},
      {&schedules, "<Schedules/>\n"},
      {&proxies, "<ProxyConfigurations/>\n"},
      {&features, "<Features/>\n"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(utf8(c.object->toString(false)), kDeclaration + std::string(c.printed));
}

TEST(XmlClasses, ListsTakeTheirElementsAndPrintThemAgain) {
  // Written exactly as the printer lays it out, with two spaces a level and the attributes in
  // registration order, so one string serves as input and as expected output.
  const std::string text = std::string(kDeclaration) +
                           "<ProxyConfigurations>\n"
                           "  <ProxyConfiguration id=\"1\" name=\"office\" protocol=\"0\" "
                           "host=\"proxy.example.net\" port=\"3128\" authentication=\"true\" "
                           "user=\"u\" password=\"p&amp;w\"/>\n"
                           "  <ProxyConfiguration id=\"2\" name=\"\" protocol=\"2\" host=\"\" "
                           "port=\"8080\" authentication=\"false\" user=\"\" password=\"\"/>\n"
                           "</ProxyConfigurations>\n";
  CProxyConfigurations proxies;
  ASSERT_TRUE(proxies.FromXML(wxString::FromUTF8(text.c_str()), nullptr));
  ASSERT_EQ(proxies.Children().GetCount(), 2u);
  // The cast is unchecked and relies on the list having built a CProxyConfiguration for each
  // element.
  auto* first = static_cast<CProxyConfiguration*>(proxies.Children().GetFirst()->GetData());
  // The parser decodes &amp; to a plain ampersand; the comparison below shows it being escaped
  // again.
  EXPECT_EQ(first->password, wxT("p&w"));
  EXPECT_EQ(utf8(proxies.toString(false)), text);

  CSchedules schedules;
  ASSERT_TRUE(schedules.FromXML(
      wxT("<Schedules><Schedule id=\"5\" type=\"1\" daysOfWeek=\"1,3\" hours=\"0-6\" "
          "startTime=\"01:30\" durationMinutes=\"90\"/></Schedules>"),
      nullptr));
  auto* schedule = static_cast<CSchedule*>(schedules.Children().GetFirst()->GetData());
  EXPECT_EQ(schedule->m_id, 5);
  EXPECT_EQ(schedule->durationMinutes, 90);
  // The day list stays text as written; parsing does not split it at the comma.
  EXPECT_EQ(schedule->daysOfWeek, wxT("1,3"));

  CFeatures features;
  ASSERT_TRUE(features.FromXML(
      wxT("<Features><Feature name=\"am\" enabled=\"true\"/><Feature name=\"ac\"/></Features>"),
      nullptr));
  ASSERT_EQ(features.Children().GetCount(), 2u);
  // The second feature leaves out enabled and still counts as an element above.
  EXPECT_TRUE(static_cast<CFeature*>(features.Children().GetFirst()->GetData())->enabled);
}

TEST(XmlClasses, IdentifierNameAndItemsComeFirst) {
  // Registers nothing of its own, so what is printed and parsed here comes from the base class
  // alone.
  class CEntry : public CIdNameItemsObject {
    QVA_XML_ELEMENT(L"Entry")
  };
  CEntry entry;
  EXPECT_EQ(utf8(entry.toString(false)),
            std::string(kDeclaration) + "<Entry id=\"0\" name=\"\" items=\"\"/>\n");
  // Here items stands first and id second, the reverse of the printed order: attributes bind by
  // name, not by position.
  ASSERT_TRUE(entry.FromXML(wxT("<Entry items=\"/tmp,/var\" id=\"-4\" name=\"n\"/>"), nullptr));
  EXPECT_EQ(entry.m_id, -4);
  EXPECT_EQ(entry.m_name, wxT("n"));
  EXPECT_EQ(entry.m_items, wxT("/tmp,/var"));
}

}  // namespace
