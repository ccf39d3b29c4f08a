"""Names that only a framework uses, for vulture (the static checks' search
for unused code): it reads each name here as used. Every other name that
nothing uses is a finding."""
_ = object

# unittest finds each TestCase class of a test program by itself.
_.CheckBinaries
_.ChainMembers
_.ReleaseJob
_.TimeLimits
_.UserVariables
_.WindowsJob
# http.server calls a request handler's methods by the request's name.
_.do_POST
_.log_message
# Fields of a header or archive entry that a library writes out.
_.VirtualAddress
_.compress_type
_.create_system
_.external_attr
