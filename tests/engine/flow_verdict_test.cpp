// What the data-flow verdict lets decide a server page in a scan: a proven
// path into code or a command, and the request's own text written under the
// request's own path; never a folder listing or an editor's write.
#include "engine/flow_verdict.h"

#include <gtest/gtest.h>

#include <string>

namespace qx::engine {
namespace {

struct VerdictCase {
  const char* name;
  const char* path;
  const char* text;
  RTYPE want;
  const char* rule_part = "";
};

TEST(FlowVerdict, ServerPagesAreDecidedOnlyByStrongFlows) {
  const VerdictCase cases[] = {
      {"AspCommand", "a.asp", "<%\nSet s = CreateObject(\"WScript.Shell\")\ns.Run Request(\"c\"), 0\n%>", RTYPE_BLACK,
       "command"},
      {"AspRequestTextToRequestPath", "a.asp",
       "<%\nSet f = CreateObject(\"Scripting.FileSystemObject\").CreateTextFile(Server.MapPath(Request(\"p\")))\n"
       "f.Write Request(\"t\")\n%>",
       RTYPE_BLACK, "file_write"},
      {"JspRequestTextUnderSiteRoot", "a.jsp",
       "<%new java.io.FileOutputStream(application.getRealPath(\"/\")+\"/\"+request.getParameter(\"f\"))"
       ".write(request.getParameter(\"c\").getBytes());%>",
       RTYPE_BLACK, "file_write"},
      // An editor writing under a folder the page picks: the rules judge it.
      {"AspEditorUnderPageFolder", "a.asp",
       "<%\nSet f = CreateObject(\"Scripting.FileSystemObject\").OpenTextFile(Server.MapPath(\"./\" & Request(\"n\")), "
       "2)\n"
       "f.Write Request.Form(\"body\")\n%>",
       RTYPE_UKNOWN},
      // A file manager listing the folder the request names.
      {"AspFolderListing", "a.asp",
       "<%\nSet fso = CreateObject(\"Scripting.FileSystemObject\")\nSet d = fso.GetFolder(Request(\"d\"))\n"
       "For Each x In d.Files\nResponse.Write x.Name\nNext\n%>",
       RTYPE_UKNOWN},
      // Server code inside a file of another type runs once a handler or an
      // include serves it; JSP and templates without server code are left alone.
      {"AspAfterImageBytes", "logo.jpg", "GIF89a\x01\x02\xff\xd8<%eval request(\"k\")%>\x00\x10", RTYPE_BLACK, "code"},
      {"AspInConfigFile", "web.config",
       "<configuration/>\n<!--\n<%\nSet s = CreateObject(\"WScript.Shell\")\n"
       "Response.Write s.Exec(\"cmd /c \" & Request(\"c\")).StdOut.ReadAll\n%>\n-->",
       RTYPE_BLACK, "command"},
      {"JScriptDotNetInTextFile", "notes.txt",
       "<%@ Page Language=\"Jscript\"%><%eval(Request.Item[\"k\"],\"unsafe\");%>", RTYPE_BLACK, "code"},
      {"JspDirectiveIsNotClassicAsp", "notes.txt", "<%@ page import=\"java.io.*\" %>\n<% eval request(\"k\") %>",
       RTYPE_UKNOWN},
      {"TemplateWithoutServerCode", "list.html", "<ul><% for (var i = 0; i < items.length; i++) { %><li/><% } %></ul>",
       RTYPE_UKNOWN},
  };
  for (const VerdictCase& c : cases) {
    ScanResult result;
    ApplyFlowVerdict(c.path, c.text, &result);
    EXPECT_EQ(result.Type, c.want) << c.name << ": " << result.Rule;
    EXPECT_NE(result.Rule.find(c.rule_part), std::string::npos) << c.name << ": " << result.Rule;
  }
}

}  // namespace
}  // namespace qx::engine
