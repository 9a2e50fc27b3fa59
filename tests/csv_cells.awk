# cells(line, f): the fields of one line into f[1..n], returning n. With FS a comma, CSV fields
# split at commas outside quotes, with quotes doubled inside them; with any other FS, at it.
# Shared by the scripts that read vornek's CSV, as the opening of their awk program's text.
function cells(line, f,    n, i, c, field, quoted) {
    if (FS != ",") return split(line, f, FS)
    n = 0; field = ""; quoted = 0
    for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (quoted) {
            if (c != "\"") field = field c
            else if (substr(line, i + 1, 1) == "\"") { field = field c; i++ }
            else quoted = 0
        } else if (c == "\"") quoted = 1
        else if (c == ",") { f[++n] = field; field = "" }
        else field = field c
    }
    f[++n] = field
    return n
}
