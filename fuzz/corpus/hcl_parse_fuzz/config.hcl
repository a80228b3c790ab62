# a comment
// another
/* a block
   comment */ port = 8443
baseUrl = "/pavlet/"
jwtSecret = "s"
disableClusterMutations = true
ratio = 1.5e3
mask = 0x1F
tags = ["a", 2, [true], {x = 1},]
"quoted key" = "v"
my-key.v2 = -12
monitoring {
  isLocal = true
}
