# Turns what `ombrelin-server --help-config` prints into the man page's
# SETTINGS section, for help2man's --include: each setting's name (a line of
# its own, unindented) becomes a tagged paragraph, its type and default a line
# of their own, its meaning the paragraph's text; roff's escape character,
# hyphens, en dashes and a line's leading control character are escaped.
1i\
[SETTINGS]
/^[a-z0-9_][a-z0-9_]*$/{
s/^/.TP\n.B /
n
s/$/\n.br/
}
s/\\/\\e/g
s/-/\\-/g
s/–/\\(en/g
s/^    //
s/^\([.']\)/\\\&\1/
/^$/d
