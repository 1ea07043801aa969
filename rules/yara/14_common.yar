// Shells of any server language: client/server families whose protocol is language-neutral.

rule caidao_protocol
{
    meta:
        description = "中国菜刀/蚁剑服务端"
        handle = 1
        lang = "any"
        author = "qx"
        date = "2026-12-15"
        decode = 0
        parttern = "\"->|\" ... \"|<-\" framed answers to the A..Q command letters"
        tag = "caidao"
    strings:
        $open1 = "\"->\"+\"|\""
        $open2 = "\"->|\""
        $open3 = "'->|'"
        $close1 = "\"|\"+\"<-\""
        $close2 = "\"|<-\""
        $close3 = "'|<-'"
        $error = "\"ERROR\"+\":// \""
    condition:
        any of ($open*) and any of ($close*) or (any of ($close*) and $error)
}
