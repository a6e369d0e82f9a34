library(testthat)
library(dorvemat)

test_check("dorvemat")
