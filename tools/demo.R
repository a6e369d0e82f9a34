# Worked analysis: selective inference after the randomized lasso on a real
# data set (Boston housing values, from the recommended package MASS), on
# a simulated high-dimensional data set and on a binary outcome (diabetes
# among Pima women, MASS::Pima.tr) and on survival times (advanced lung
# cancer, survival::lung, Cox's model). Prints the tables and writes plots of
# the naive against the selective intervals to PNG files.
library(dorvemat)

out_dir <- file.path(Sys.getenv("TMPDIR", "/tmp"), "dorvemat-demo")
dir.create(out_dir, showWarnings = FALSE, recursive = TRUE)

cat("== 1. Boston housing: median home value against 12 neighbourhood variables\n\n")
boston <- MASS::Boston
X <- as.matrix(boston[, setdiff(names(boston), c("medv", "black"))])
y <- log(boston$medv)
fit <- selective_lasso(X, y, standardize = TRUE, seed = 2026)
print(summary(fit))

cat("\n== 2. Simulated: n = 200, p = 1000, five true signals, noise sd estimated,\n")
cat("      top-5 screening of the variables the lasso left out\n\n")
set.seed(7)
n <- 200
p <- 1000
Xs <- matrix(rnorm(n * p), n, p)
colnames(Xs) <- paste0("x", seq_len(p))
beta <- c(0.6, -0.5, 0.4, 0.35, -0.3, rep(0, p - 5))
mu <- drop(Xs %*% beta)
ys <- mu + rnorm(n)
sim <- selective_lasso(Xs, ys, seed = 8, screen = list(top_k = 5))
print(summary(sim))
truth <- selection_targets(sim, mu, Xs)
tab <- as.data.frame(sim)
cat("\nTargets (coefficients in the selected model) and whether each interval covers them:\n")
print(data.frame(variable = tab$variable, type = tab$type, target = round(truth, 3),
                 naive_covers = tab$naive_lower <= truth & truth <= tab$naive_upper,
                 selective_covers = tab$lower <= truth & truth <= tab$upper),
      row.names = FALSE)

path <- file.path(out_dir, "intervals.png")
png(path, width = 1100, height = 600, res = 100)
par(mfrow = c(1, 2))
plot(fit, standardized = TRUE, main = "Boston housing (log median value)")
plot(sim, main = "Simulated, n = 200, p = 1000", xlab = "coefficient")
invisible(dev.off())
cat("\nPlot of naive and selective intervals written to", normalizePath(path), "\n")

cat("\n== 3. A binary outcome: diabetes (type) among 200 Pima women, logistic regression\n")
cat("      on seven clinical measurements (MASS::Pima.tr)\n\n")
pima <- selective_lasso(type ~ ., data = MASS::Pima.tr, family = "binomial", seed = 2026)
print(summary(pima))
tab <- as.data.frame(pima)
cat("\nOdds ratios (per unit of each variable): exp of the estimates and of the interval limits\n")
print(data.frame(variable = tab$variable,
                 odds_ratio = signif(exp(tab$estimate), 3),
                 naive_lower = signif(exp(tab$naive_lower), 3),
                 naive_upper = signif(exp(tab$naive_upper), 3),
                 lower = signif(exp(tab$lower), 3),
                 upper = signif(exp(tab$upper), 3),
                 pvalue = signif(tab$pvalue, 2)),
      row.names = FALSE)

path <- file.path(out_dir, "pima.png")
png(path, width = 700, height = 500, res = 100)
plot(pima, standardized = TRUE,
     main = "Pima diabetes: log odds ratio per standard deviation")
invisible(dev.off())
cat("\nPlot of the logistic intervals written to", normalizePath(path), "\n")

cat("\n== 4. Survival: 168 patients with advanced lung cancer (survival::lung), Cox's\n")
cat("      proportional hazards model on age, sex, performance scores, calories and weight loss\n\n")
lung <- na.omit(survival::lung[, c("time", "status", "age", "sex", "ph.ecog", "ph.karno",
                                   "pat.karno", "meal.cal", "wt.loss")])
cox <- selective_lasso(survival::Surv(time, status) ~ ., data = lung, family = "cox", seed = 5)
print(summary(cox))
cat("\nHazard ratios (per unit of each variable), selective and naive intervals:\n")
hazard <- tidy(cox, exponentiate = TRUE)
print(data.frame(variable = hazard$term, hazard_ratio = signif(hazard$estimate, 3),
                 naive_lower = signif(hazard$naive.low, 3), naive_upper = signif(hazard$naive.high, 3),
                 lower = signif(hazard$conf.low, 3), upper = signif(hazard$conf.high, 3),
                 pvalue = signif(hazard$p.value, 2)),
      row.names = FALSE)
cat("\nThe same estimates from survival::coxph(ties = \"breslow\") on the selected variables:\n")
refit <- survival::coxph(stats::reformulate(cox$selected, "survival::Surv(time, status)"), data = lung,
                         ties = "breslow")
print(signif(exp(coef(refit)), 3))
