version = 1
cluster "c1" {
  name = "prod db"
  hostname = "db.local"
  port = 3306
  username = "app"
  profile = "p"
}
cluster "c2" {
  name = "with \"quotes\" and $${x}"
  hostname = "10.0.0.2"
}
