library(dorvemat)

set.seed(1)
X <- matrix(rnorm(20 * 5), 20, 5)
A <- new(LinearOp, X)
cat("A is a", A$rows(), "x", A$cols(), "operator\n")
v <- rnorm(5)
cat("max |A v - X v| =", max(abs(A$multiply(v) - X %*% v)), "\n")
