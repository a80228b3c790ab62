a = <<EOF
line 1
  line 2
EOF
b = <<-END
    x
      y
    END
