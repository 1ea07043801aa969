/*
 * Feeds small ASP.NET pages, handlers and services to the flow analysis and compares its verdict,
 * rule name and sink line with a table. GoogleTest makes one test of each FlowCase row. The test
 * body hands the row to CheckFlowCase, which picks the language from path and text, asks the gate
 * WorthParsing, and calls Analyze only if the gate opens. A closed gate leaves a default Finding
 * to be compared, so a passing kNone row does not tell which of the two steps gave the result. The
 * rows share no state and can run in any order. The last test checks LanguageOf alone, without any
 * analysis.
 */
#include "flow/flow.h"
#include "flow_cases.h"

namespace qx::test {
namespace {

using flow::Strength;

// The fixture is empty because a row needs no setup. It exists to make FlowCase the parameter
// type, which GetParam then returns. Its name ties TEST_P to the instantiation below: both must
// name this class, since a parameterised test without an instantiation has no rows to run.
class DotNetFlow : public ::testing::TestWithParam<FlowCase> {};

// CheckFlowCase stops with ASSERT_TRUE when the path and text give no language, but that returns
// from the helper and not from this body. The call is the last statement here, so nothing runs on
// after such a failure. Statements added behind it would still run, unless they ask
// HasFatalFailure first.
TEST_P(DotNetFlow, Verdict) { CheckFlowCase(GetParam()); }

INSTANTIATE_TEST_SUITE_P(
    Pages, DotNetFlow,
    ::testing::Values(
        FlowCase{"ProcessStartOfFormValue", "a.aspx",
                 "<%@ Page Language=\"C#\" %>\n<script runat=\"server\">\nvoid Page_Load(object s, EventArgs e) {\n"
                 "  string c = Request.Form[\"c\"];\n  System.Diagnostics.Process.Start(\"cmd.exe\", \"/c \" + c);\n}\n"
                 "</script>",
                 Strength::kBlack, "command", 5},
        FlowCase{"StartInfoObjectInitializer", "a.aspx",
                 "<%@ Page Language=\"C#\" %><% var p = new System.Diagnostics.Process();\n"
                 "p.StartInfo = new System.Diagnostics.ProcessStartInfo { FileName = \"cmd\", Arguments = "
                 "Request.QueryString[\"a\"] };\np.Start(); %>",
                 Strength::kBlack, "command"},
        FlowCase{"StartInfoPropertyThenStart", "a.aspx",
                 "<%@ Page Language=\"C#\" %><% Process p = new Process(); p.StartInfo.FileName = \"cmd.exe\";\n"
                 "p.StartInfo.Arguments = \"/c \" + Context.Request[\"x\"]; p.Start(); %>",
                 Strength::kBlack, "command"},
        FlowCase{"AshxHandlerAssemblyLoad", "a.ashx",
                 "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\nusing System.Web;\npublic class H : IHttpHandler {\n"
                 "  public void ProcessRequest(HttpContext context) {\n"
                 "    byte[] b = System.Convert.FromBase64String(context.Request.Form[\"d\"]);\n"
                 "    System.Reflection.Assembly.Load(b).CreateInstance(\"X\");\n  }\n"
                 "  public bool IsReusable { get { return false; } }\n}",
                 Strength::kBlack, "class_loading", 6},
        FlowCase{"HttpContextCurrentRequest", "a.aspx",
                 "<% var r = System.Web.HttpContext.Current.Request; System.Reflection.Assembly.Load("
                 "r.BinaryRead(r.ContentLength)); %>",
                 Strength::kBlack, "class_loading"},
        FlowCase{"JScriptNetEvalUnsafe", "a.aspx", "<% @Page Language=\"Jscript\"%><%eval(Request.Item[\"k\"],\"unsafe\");%>",
                 Strength::kBlack, "code"},
        FlowCase{"UnclosedDirectiveShortLanguageName", "a.aspx", "<% @Page Language=JS><%eval(Request.Item(0),\"unsafe\");%>",
                 Strength::kBlack, "code"},
        FlowCase{"UnsafeEvalWhateverThePageSays", "a.aspx", "< %@ Page Language=\"Jscript\" %><%Response.Write(eval("
                 "Request.Item[\"w\"],\"unsafe\"));%>",
                 Strength::kBlack, "code"},
        FlowCase{"FoldedEvalTextWithoutTheWordRequest", "a.aspx",
                 "<%@ Page Language = Jscript %><%var P = \"ev\"+\"al(Re\"+\"quest.Item[0],\\\"unsa\"+\"fe\\\")\";"
                 "eval(P, \"uns\"+\"afe\");%>",
                 Strength::kBlack, "code"},
        FlowCase{"ShellStandardInput", "a.ashx",
                 "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\npublic class H : System.Web.IHttpHandler {\n"
                 "public void ProcessRequest(System.Web.HttpContext context) { string x = context.Request[\"x\"];\n"
                 "var p = new System.Diagnostics.Process(); p.StartInfo.FileName = \"cmd.exe\"; p.Start();\n"
                 "p.StandardInput.WriteLine(x); }\npublic bool IsReusable { get { return false; } } }",
                 Strength::kBlack, "command", 5},
        FlowCase{"WebMethodParameterToEval", "a.asmx",
                 "<%@ WebService Language=\"JScript\" class=\"S\"%>import System.Web.Services;\n"
                 "public class S extends WebService { WebMethodAttribute function Run(code : String) : String {\n"
                 "  return eval(code); } }",
                 Strength::kBlack, "code"},
        FlowCase{"CSharpWebMethodToShell", "a.asmx",
                 "<%@ WebService Language=\"C#\" Class=\"S\" %>\nusing System.Web.Services;\npublic class S : WebService {\n"
                 "  [WebMethod] public string Run(string cmd) { return System.Diagnostics.Process.Start(\"cmd\", cmd)"
                 ".StandardOutput.ReadToEnd(); }\n}",
                 Strength::kBlack, "command"},
        FlowCase{"XsltScriptBlock", "a.aspx",
                 "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\" "
                 "xmlns:msxsl=\"urn:schemas-microsoft-com:xslt\"><msxsl:script language=\"JScript\" implements-prefix=\"u\">"
                 "function x() { var c = System.Web.HttpContext.Current; eval(c.Request.Item['a'], 'unsafe'); }"
                 "</msxsl:script></xsl:stylesheet>",
                 Strength::kBlack, "code"},
        FlowCase{"PowerShellRunspace", "a.aspx",
                 "<%@ Page Language=\"C#\" %><% var ps = System.Management.Automation.PowerShell.Create();\n"
                 "ps.AddScript(Request[\"s\"]); ps.Invoke(); %>",
                 Strength::kBlack, "code"},
        FlowCase{"PInvokeWinExec", "a.aspx",
                 "<%@ Page Language=\"C#\" %><script runat=\"server\">[System.Runtime.InteropServices.DllImport("
                 "\"kernel32\")] static extern int WinExec(string c, int s);\n"
                 "void Page_Load() { WinExec(Request.QueryString[\"c\"], 0); }</script>",
                 Strength::kBlack, "command"},
        FlowCase{"PostedFileSavedWhereTheRequestSays", "a.aspx",
                 "<%if (Request.Files.Count != 0) {\n  Request.Files[0].SaveAs(Server.MapPath(Request[\"to\"]));\n}%>",
                 Strength::kBlack, "file_write", 2},
        FlowCase{"PostedFileSavedUnderUploadFolder", "a.aspx",
                 "<%HttpPostedFile f = Request.Files[0];\n"
                 "f.SaveAs(Server.MapPath(\"~/uploads/\" + Request[\"to\"]));%>",
                 Strength::kSuspicious, "file_write"},
        FlowCase{"VbNetStreamWriter", "a.aspx",
                 "<%@ Page Language=\"VB\" %>\n<script runat=\"server\">\nSub Page_Load(s As Object, e As EventArgs)\n"
                 "Dim w As New StreamWriter(Request.Form(\"path\"), True)\nw.Write(Request.Form(\"content\"))\n"
                 "w.Close()\nEnd Sub\n</script>",
                 Strength::kBlack, "file_write", 5},
        FlowCase{"VbNetProcessStart", "a.aspx",
                 "<%@ Page Language=\"VB\" %><script runat=\"server\">\nSub Run()\n  Dim c As String = Request(\"c\")\n"
                 "  System.Diagnostics.Process.Start(\"cmd.exe\", \"/c \" & c)\nEnd Sub\n</script>",
                 Strength::kBlack, "command"},
        FlowCase{"ServerControlTextRunAsCommand", "a.aspx",
                 "<%@ Page Language=\"C#\" %><script runat=\"server\">\nvoid Go(object s, EventArgs e) {\n"
                 "  System.Diagnostics.Process.Start(\"cmd.exe\", \"/c \" + txtCmd.Text); }\n</script>\n"
                 "<asp:TextBox ID=\"txtCmd\" runat=\"server\" /><% var n = Request[\"n\"]; %>",
                 Strength::kBlack, "control_to_command", 3},
        FlowCase{"VbServerControlTextInStartInfo", "a.aspx",
                 "<%@ Page Language=\"VB\" %><script runat=\"server\">\nSub Go(s As Object, e As EventArgs)\n"
                 "  Dim p As New System.Diagnostics.ProcessStartInfo(\"cmd.exe\")\n  p.Arguments = \"/c \" & args.Text\n"
                 "  System.Diagnostics.Process.Start(p)\nEnd Sub\n</script>\n<input id=\"args\" runat=\"server\" /><% Request(\"n\") %>",
                 Strength::kBlack, "control_to_command"},
        FlowCase{"ServerControlsNamePathAndContent", "a.aspx",
                 "<%@ Page Language=\"C#\" %><script runat=\"server\">\nvoid Save(object s, EventArgs e) {\n"
                 "  var w = new System.IO.StreamWriter(this.txtPath.Text, true);\n  w.Write(this.txtBody.Text); }\n"
                 "</script>\n<asp:TextBox ID=\"txtPath\" runat=\"server\" /><asp:TextBox ID=\"txtBody\" runat=\"server\" />"
                 "<% var n = Request[\"n\"]; %>",
                 Strength::kBlack, "control_to_file_write", 4},
        FlowCase{"FileInfoCreateTextAtRequestPath", "a.aspx",
                 "<%@ Page Language=\"C#\" %><%\nvar fi = new System.IO.FileInfo(Request.Form[\"p\"]);\n"
                 "System.IO.StreamWriter sw = fi.CreateText();\nsw.Write(Request.Form[\"c\"]);\n%>",
                 Strength::kBlack, "request_to_file_write", 4},
        FlowCase{"ServerControlTextSavedUnderPageFolder", "a.aspx",
                 "<%@ Page Language=\"C#\" %><script runat=\"server\">\nvoid Save(object s, EventArgs e) {\n"
                 "  var w = new System.IO.StreamWriter(Server.MapPath(\"~/notes/\" + txtName.Text + \".aspx\"));\n"
                 "  w.Write(txtBody.Text); }\n</script>\n<asp:TextBox ID=\"txtName\" runat=\"server\" />"
                 "<asp:TextBox ID=\"txtBody\" runat=\"server\" /><% var n = Request[\"n\"]; %>",
                 Strength::kNone},
        FlowCase{"UploadSavedUnderItsOwnName", "a.aspx",
                 "<%@ Page Language=\"C#\" %><% var f = Request.Files[0];\n"
                 "f.SaveAs(Server.MapPath(\"~/uploads/\") + System.IO.Path.GetFileName(f.FileName)); %>",
                 Strength::kNone},
        FlowCase{"ConstantScriptDroppedAsAsp", "a.ashx",
                 "<%@ WebHandler Language=\"C#\" Class=\"H\" %>\npublic class H : System.Web.IHttpHandler {\n"
                 "public void ProcessRequest(System.Web.HttpContext context) {\n"
                 "var w = System.IO.File.CreateText(context.Server.MapPath(\"x.asp\"));\n"
                 "w.Write(\"<%execute request(\\\"k\\\")%>\"); w.Close(); }\npublic bool IsReusable { get { return false; } }\n}",
                 Strength::kBlack, "drops_script", 5},
        FlowCase{"ReportPageOnlyEchoes", "a.aspx",
                 "<%@ Page Language=\"C#\" %><% var q = Request.QueryString[\"q\"]; var p = new "
                 "System.Diagnostics.Process(); Response.Write(Server.HtmlEncode(q)); %>",
                 Strength::kNone}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// Checks the language choice directly, because the rows above see it only through the verdict. A
// page read as the wrong .NET language could still end in the wanted strength there. LanguageOf
// can return an empty result, and an empty result equals no language, so these comparisons also
// fail when no language is found.
TEST(DotNetFlowLanguage, PageDirectiveChoosesVb) {
  // Both calls pass the same file name, so the ending .aspx cannot tell them apart. The Language
  // attribute in the text is the one thing that differs and must decide the answer.
  EXPECT_EQ(flow::LanguageOf("x.aspx", "<%@ Page Language=\"VB\" %>"), flow::Language::kVbNet);
  // The counterpart keeps the first check honest: a LanguageOf that answered VB for each .aspx
  // file would pass the line above and fail here. The language name also holds a character that is
  // not a letter, so a directive reader that stops at the end of a word would see just "C".
  EXPECT_EQ(flow::LanguageOf("x.aspx", "<%@ Page Language=\"C#\" %>"), flow::Language::kCSharp);
}

}  // namespace
}  // namespace qx::test
