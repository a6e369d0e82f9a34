/*
 * Turns survival data into event groups and evaluates Cox's negative log partial likelihood, its
 * gradient and Hessian products on them. The risk-set structure is built once, independent of the
 * linear predictor, and shared by pointer between evaluations. Each evaluation exponentiates a
 * linear predictor, gathers observations into risk-set sums per group, and spreads per-group terms
 * back to observations; these two passes are transposes of each other. The constructor of the
 * evaluation stores the per-group factors that later Hessian products reuse, so a product needs no
 * exponentials. The last class wraps such an n×n operator between a design and its transpose, plus
 * a diagonal.
 */
#include "cox.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <type_traits>
#include <stdexcept>

namespace dorvemat {

CoxRiskSets::CoxRiskSets(const Vector& time, const Vector& status, const Vector& weights_)
    : CoxRiskSets(Vector(), time, status, std::vector<int>(), weights_, CoxTies::breslow) {}

CoxRiskSets::CoxRiskSets(const Vector& start, const Vector& time, const Vector& status,
                         const std::vector<int>& strata, const Vector& weights_, CoxTies ties_)
    : ties(ties_), strata_count(0), counting(start.size() > 0), weights(weights_) {
    const auto n = time.size();
    // build indexes these vectors by observation without further checks, so the lengths have to
    // agree before it runs.
    if (status.size() != n || weights_.size() != n || (counting && start.size() != n) ||
        (!strata.empty() && static_cast<Eigen::Index>(strata.size()) != n)) {
        throw std::invalid_argument("start, time, status, strata and weights must have the same length");
    }
    build(start, time, status, strata);
}

// The passes depend on their order: sorting fixes the group numbering, the groups are needed to
// find last and entered_after, and last then tells each event which group it belongs to.
void CoxRiskSets::build(const Vector& start, const Vector& time, const Vector& status,
                        const std::vector<int>& strata) {
    const auto n = static_cast<std::size_t>(time.size());
    // Observations by stratum, then by exit time.
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    if (strata.empty()) {
        // Stability keeps tied observations in input order, which makes the order inside deaths,
        // and so the rounding of sums over it, reproducible.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return time(a) < time(b); });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            const int ca = strata[static_cast<std::size_t>(a)], cb = strata[static_cast<std::size_t>(b)];
            return ca != cb ? ca < cb : time(a) < time(b);
        });
    }
    weighted_status = status.cwiseProduct(weights);
    // Holds the position of the stratum in sorted order, not its label: labels 7 and 3 become
    // positions 1 and 0, so labels need not be consecutive.
    stratum.assign(n, 0);
    event.assign(n, 0);
    last.assign(n, -1);
    entered_after.assign(n, -1);
    // The groups: the distinct event times of each stratum, in order, and
    // the range of groups of each stratum; the rows of each stratum in the
    // sorted order.
    std::vector<double> group_time;
    std::vector<int> stratum_first;
    std::vector<std::size_t> stratum_rows;
    for (std::size_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(order[k]);
        if (k == 0 || (!strata.empty() && strata[i] != strata[static_cast<std::size_t>(order[k - 1])])) {
            // A stratum's first group is the number of groups made so far. A stratum without
            // events adds none, so its range is empty and the next stratum starts at the same
            // number.
            stratum_first.push_back(static_cast<int>(group_time.size()));
            stratum_rows.push_back(k);
        }
        stratum[i] = static_cast<int>(stratum_first.size()) - 1;
        event[i] = status(static_cast<Eigen::Index>(i)) != 0.0;
        if (!event[i]) continue;
        const double t = time(static_cast<Eigen::Index>(i));
        // The first test opens a group for a stratum's first event. It keeps back() off an empty
        // vector and stops equal times in neighbouring strata from merging: if stratum 0 ends with
        // an event at 5 and stratum 1 begins with one at 5, they get separate groups.
        if (static_cast<int>(group_time.size()) == stratum_first.back() || group_time.back() != t) {
            group_time.push_back(t);
            group_stratum.push_back(stratum[i]);
        }
    }
    strata_count = static_cast<int>(stratum_first.size());
    // The closing entries let the last stratum be read as the range from s to s + 1 like the
    // others.
    stratum_first.push_back(static_cast<int>(group_time.size()));
    stratum_rows.push_back(n);
    const auto G = group_time.size();
    group_first.assign(G, 0);
    group_last.assign(G, 0);
    for (std::size_t s = 0; s < static_cast<std::size_t>(strata_count); ++s) {
        const auto a = static_cast<std::size_t>(stratum_first[s]);
        const auto b = static_cast<std::size_t>(stratum_first[s + 1]);
        // With no groups, b - 1 would mark a group of an earlier stratum, or wrap around at zero.
        if (a == b) continue;
        group_first[a] = 1;
        group_last[b - 1] = 1;
    }
    // The last event time at or before each exit, in one sweep over the
    // sorted exits of each stratum; the last at or before each entry by
    // binary search among the stratum's event times.
    for (std::size_t s = 0; s < static_cast<std::size_t>(strata_count); ++s) {
        // Starts one before the stratum's first group and only moves forward, because the exits
        // are sorted. Event times 2 and 5 with exits 1, 2, 4, 5 give −1, 0, 0, 1 relative to that
        // first group.
        int g = stratum_first[s] - 1;
        const int end = stratum_first[s + 1];
        for (std::size_t k = stratum_rows[s]; k < stratum_rows[s + 1]; ++k) {
            const auto i = static_cast<std::size_t>(order[k]);
            const double t = time(static_cast<Eigen::Index>(i));
            while (g + 1 < end && group_time[static_cast<std::size_t>(g + 1)] <= t) ++g;
            last[i] = g >= stratum_first[s] ? g : -1;
            if (!counting) continue;
            const auto begin = group_time.begin() + stratum_first[s];
            // upper_bound finds the first event time strictly after the entry, so an entry equal
            // to an event time counts that group as already passed. With event times 2 and 5, an
            // entry at 2 gives position 1 and entered_after 0: the observation is at risk at 5 but
            // not at 2.
            const auto position = std::upper_bound(begin, group_time.begin() + end, start(static_cast<Eigen::Index>(i))) -
                                  group_time.begin();
            entered_after[i] = position == stratum_first[s] ? -1 : static_cast<int>(position) - 1;
        }
    }
    // D_g, d_g and the events of each group, in the sorted order.
    events = Vector::Zero(static_cast<Eigen::Index>(G));
    tied.assign(G, 0);
    death_start.assign(G + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        if (!event[i]) continue;
        // An event's exit time is itself a group time of its stratum, so last is its own group and
        // cannot be −1 here.
        const auto g = static_cast<std::size_t>(last[i]);
        // Counts are stored one place up so that the running sum below turns them into start
        // positions: groups of 2 and 1 events give 0, 2, 1 and then 0, 2, 3.
        ++death_start[g + 1];
        events(static_cast<Eigen::Index>(g)) += weighted_status(static_cast<Eigen::Index>(i));
        // Zero-weight events stay in deaths, where they add nothing to the risk sums, but must not
        // count in the divisor of the mean weight or in the number of Efron terms.
        if (weights(static_cast<Eigen::Index>(i)) > 0.0) ++tied[g];
    }
    for (std::size_t g = 0; g < G; ++g) death_start[g + 1] += death_start[g];
    deaths.resize(static_cast<std::size_t>(death_start[G]));
    // A separate cursor per group advances as events are placed, leaving death_start intact for
    // readers.
    std::vector<int> fill(death_start.begin(), death_start.end() - 1);
    for (std::size_t k = 0; k < n; ++k) {
        const auto i = static_cast<std::size_t>(order[k]);
        if (event[i]) deaths[static_cast<std::size_t>(fill[static_cast<std::size_t>(last[i])]++)] = static_cast<int>(i);
    }
    mean_weight = Vector::Zero(static_cast<Eigen::Index>(G));
    for (std::size_t g = 0; g < G; ++g) {
        if (tied[g] > 0) mean_weight(static_cast<Eigen::Index>(g)) = events(static_cast<Eigen::Index>(g)) / tied[g];
    }
}

namespace {

// Reverse cumulative sums, in place, within each stratum of per-group
// bins: the value at g sums the bins of g and the later groups of its
// stratum.
void reverse_within(const CoxRiskSets& sets, Vector& bins) {
    double tail = 0.0;
    for (Eigen::Index g = bins.size() - 1; g >= 0; --g) {
        // The reset comes before the addition, so a stratum's last group starts from its own bin
        // alone. Bins 1, 2, 4 in one stratum become 7, 6, 4.
        if (sets.group_last[static_cast<std::size_t>(g)]) tail = 0.0;
        tail += bins(g);
        bins(g) = tail;
    }
}

// Σ_{g : i∈R_g} c_g: forward cumulative sums within each stratum, read at
// the last group of i's risk sets, less those at the last group before it
// entered. Values is Vector, or std::vector<long double> for sums that
// need the wider exponent range.
template <typename Values>
Values cumulate_over_risk_sets(const CoxRiskSets& sets, const Values& c) {
    using Scalar = std::decay_t<decltype(c[0])>;
    const auto G = static_cast<std::size_t>(sets.groups());
    Values forward(c);
    Scalar sum = 0;
    for (std::size_t g = 0; g < G; ++g) {
        if (sets.group_first[g]) sum = 0;
        sum += forward[static_cast<Eigen::Index>(g)];
        forward[static_cast<Eigen::Index>(g)] = sum;
    }
    const auto n = sets.last.size();
    Values result(n);
    for (std::size_t i = 0; i < n; ++i) {
        const int hi = sets.last[i], lo = sets.entered_after[i];
        const auto k = static_cast<Eigen::Index>(i);
        // No event time falls between entry and exit, so the observation is in no risk set.
        // Testing this first also keeps −1 from being used as an index.
        if (hi < 0 || lo >= hi) {
            result[k] = 0;
        } else {
            // With c = 1, 2, 4 in one stratum, hi = 2 and lo = 0, the sums are 1, 3, 7 and the
            // result is 7 − 1 = 6, the terms of groups 1 and 2.
            result[k] = forward[hi] - (lo >= 0 ? forward[lo] : Scalar(0));
        }
    }
    return result;
}

}  // namespace

Vector CoxRiskSets::risk_set_sums(const Vector& x) const {
    const auto G = groups();
    Vector exits = Vector::Zero(G);
    for (std::size_t i = 0; i < last.size(); ++i) {
        const int hi = last[i];
        // Observations in no risk set are left out here and in the entry pass by the same
        // condition; the two must agree or the subtraction would leave a remainder.
        if (hi >= 0 && entered_after[i] < hi) exits(hi) += x(static_cast<Eigen::Index>(i));
    }
    reverse_within(*this, exits);
    if (!counting) return exits;
    Vector entries = Vector::Zero(G);
    for (std::size_t i = 0; i < last.size(); ++i) {
        const int hi = last[i], lo = entered_after[i];
        // Takes the observation out of the groups up to its entry. A value 5 with hi = 2 and lo =
        // 0 gives exits 5, 5, 5 and entries 5, 0, 0, hence 0, 5, 5.
        if (hi >= 0 && lo >= 0 && lo < hi) entries(lo) += x(static_cast<Eigen::Index>(i));
    }
    reverse_within(*this, entries);
    return exits - entries;
}

Vector CoxRiskSets::over_risk_sets(const Vector& c) const { return cumulate_over_risk_sets(*this, c); }

CoxPartialLikelihood::CoxPartialLikelihood(RiskSetsPtr risk_sets, const Vector& eta) : sets(std::move(risk_sets)) {
    const auto n = sets->size();
    if (eta.size() != n) throw std::invalid_argument("eta must have one entry per observation");
    std::vector<double> top(static_cast<std::size_t>(std::max(sets->strata_count, 1)),
                            -std::numeric_limits<double>::infinity());
    for (Eigen::Index i = 0; i < n; ++i) {
        double& t = top[static_cast<std::size_t>(sets->stratum[static_cast<std::size_t>(i)])];
        t = std::max(t, eta(i));
    }
    Vector shift(n);
    for (Eigen::Index i = 0; i < n; ++i) shift(i) = top[static_cast<std::size_t>(sets->stratum[static_cast<std::size_t>(i)])];
    // After the shift the largest exponent in each stratum is 0, so the exponential cannot
    // overflow for finite eta; without it, a predictor of 800 would already exceed a double.
    risk = sets->weights.array() * (eta - shift).array().exp();
    const Eigen::Index G = sets->groups();
    const Vector S = sets->risk_set_sums(risk);
    // The event term uses eta unshifted; the shift is returned to the logarithms group by group
    // below.
    value_ = -sets->weighted_status.dot(eta);
    Vector a = Vector::Zero(G), b = Vector::Zero(G);
    inverse_risk = Vector::Zero(G);
    scaled_b0 = Vector::Zero(G);
    scaled_b1 = Vector::Zero(G);
    scaled_b2 = Vector::Zero(G);
    const bool efron = sets->ties == CoxTies::efron;
    for (Eigen::Index g = 0; g < G; ++g) {
        const int d = sets->tied[static_cast<std::size_t>(g)];
        // A group whose events all have zero weight keeps zeros in its per-group vectors and so
        // drops out of later sums, without dividing by a risk sum that may itself be zero.
        if (d == 0) continue;
        const double D = sets->events(g);
        const double Sg = S(g);
        // Each of the d logarithms lacks the stratum's maximum and carries weight D/d, so together
        // they are owed D times that maximum.
        value_ += D * top[static_cast<std::size_t>(sets->group_stratum[static_cast<std::size_t>(g)])];
        inverse_risk(g) = 1.0 / Sg;
        // With a single counted event Efron's only fraction is 0, so both methods share this form.
        // S_g·B_0g is then S_g·D/S_g² = D/S_g, the same number as a_g.
        if (!efron || d == 1) {
            value_ += D * std::log(Sg);
            a(g) = D / Sg;
            scaled_b0(g) = a(g);
            continue;
        }
        double E = 0.0;
        for (int k = sets->death_start[static_cast<std::size_t>(g)]; k < sets->death_start[static_cast<std::size_t>(g) + 1]; ++k) {
            E += risk(sets->deaths[static_cast<std::size_t>(k)]);
        }
        const double w = sets->mean_weight(g);
        double va = 0.0, vb = 0.0, h0 = 0.0, h1 = 0.0, h2 = 0.0, log_sum = 0.0;
        for (int k = 0; k < d; ++k) {
            const double c = static_cast<double>(k) / d;
            // For S_g = 10, E = 4 and two tied events the denominators are 10 and 8. As E is part
            // of S_g and c stays below 1, they are positive in exact arithmetic.
            const double Sk = Sg - c * E;
            // The ratio lies between 1 and d, so ratio * inv carries one power of 1/S_g where inv
            // * inv would carry two.
            const double inv = 1.0 / Sk, ratio = Sg / Sk;
            log_sum += std::log(Sk);
            va += inv;
            vb += c * inv;
            h0 += ratio * inv;
            h1 += c * ratio * inv;
            h2 += c * c * ratio * inv;
        }
        value_ += w * log_sum;
        a(g) = w * va;
        b(g) = w * vb;
        scaled_b0(g) = w * h0;
        scaled_b1(g) = w * h1;
        scaled_b2(g) = w * h2;
    }
    // e_i·(Σ_{g∋i} a_g − 1[i∈D] b_g(i)), and diag(H)_i = that
    // − e_i²·(Σ_{g∋i} B_0g − 1[i∈D](2B_1g − B_2g)).
    const Vector A = sets->over_risk_sets(a);
    std::vector<long double> B0(static_cast<std::size_t>(G));
    for (Eigen::Index g = 0; g < G; ++g) {
        // The cast precedes the multiplication so that the product is formed in the wider type: a
        // risk sum of 1e-170 gives a term near 1e340, beyond a double.
        B0[static_cast<std::size_t>(g)] = static_cast<long double>(scaled_b0(g)) * inverse_risk(g);
    }
    const std::vector<long double> C = cumulate_over_risk_sets(*sets, B0);
    first_order.resize(n);
    gradient_.resize(n);
    diagonal_.resize(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        double own = 0.0;
        long double square = C[k];
        if (sets->event[k]) {
            const auto g = static_cast<Eigen::Index>(sets->last[k]);
            own = b(g);
            square -= (2.0L * scaled_b1(g) - static_cast<long double>(scaled_b2(g))) * inverse_risk(g);
        }
        // Kept without the event term because the Hessian's diagonal part needs exactly this
        // quantity.
        first_order(i) = risk(i) * (A(i) - own);
        gradient_(i) = first_order(i) - sets->weighted_status(i);
        const long double e = risk(i);
        // Multiplying by e one factor at a time pairs a tiny e with a huge square and avoids
        // forming e² on its own.
        diagonal_(i) = static_cast<double>(first_order(i) - e * (e * square));
    }
}

Vector CoxPartialLikelihood::hessian_multiply(const Vector& u) const {
    const auto n = sets->size();
    if (u.size() != n) throw std::invalid_argument("u must have one entry per observation");
    const Eigen::Index G = sets->groups();
    const Vector eu = risk.cwiseProduct(u);
    const Vector s = sets->risk_set_sums(eu);
    Vector alpha(G), beta = Vector::Zero(G);
    const bool efron = sets->ties == CoxTies::efron;
    for (Eigen::Index g = 0; g < G; ++g) {
        // The risk-weighted mean of u over the risk set. Skipped groups have inverse_risk 0, so
        // their alpha is 0 as well.
        const double ss = s(g) * inverse_risk(g);
        alpha(g) = ss * scaled_b0(g);
        // Matches the constructor's single-event case, where scaled_b1 and scaled_b2 are zero and
        // the event-set sum would contribute nothing.
        if (!efron || sets->tied[static_cast<std::size_t>(g)] < 2) continue;
        double r = 0.0;
        for (int k = sets->death_start[static_cast<std::size_t>(g)]; k < sets->death_start[static_cast<std::size_t>(g) + 1]; ++k) {
            r += eu(sets->deaths[static_cast<std::size_t>(k)]);
        }
        const double rr = r * inverse_risk(g);
        alpha(g) -= rr * scaled_b1(g);
        beta(g) = ss * scaled_b1(g) - rr * scaled_b2(g);
    }
    const Vector cumulative = sets->over_risk_sets(alpha);
    Vector result(n);
    for (Eigen::Index i = 0; i < n; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const double own = sets->event[k] ? beta(sets->last[k]) : 0.0;
        // For Breslow's ties and u = 1, ss is 1 and alpha equals a_g, so the cumulative sum
        // reproduces first_order and the result is 0 up to rounding.
        result(i) = first_order(i) * u(i) - risk(i) * (cumulative(i) - own);
    }
    return result;
}

DesignCongruenceOperator::DesignCongruenceOperator(DesignPtr design_, OperatorPtr V_, Vector d_)
    : design(std::move(design_)), V(std::move(V_)), d(std::move(d_)) {
    // The checks read the members because the parameters have already been moved from.
    check_length("the middle operator", V->rows(), design->rows());
    check_length("the middle operator", V->cols(), design->rows());
    check_length("the diagonal", d.size(), design->cols());
}

Vector DesignCongruenceOperator::multiply(const Vector& x) const {
    return design->multiply_transpose(V->multiply(design->multiply(x))) + d.cwiseProduct(x);
}

Matrix DesignCongruenceOperator::multiply_block(const Matrix& X) const {
    Matrix result = design->multiply_transpose_block(V->multiply_block(design->multiply_block(X)));
    result += d.asDiagonal() * X;
    return result;
}

Vector DesignCongruenceOperator::multiply_entries(const Vector& x, const IndexList& rows) const {
    Vector result = design->multiply_transpose_entries(V->multiply(design->multiply(x)), rows);
    // result is indexed by position in rows, while d and x are indexed by coefficient: for rows 4,
    // 1 the entry result(0) receives d(4)·x(4).
    for (std::size_t k = 0; k < rows.size(); ++k) result(static_cast<Eigen::Index>(k)) += d(rows[k]) * x(rows[k]);
    return result;
}

Vector DesignCongruenceOperator::diagonal() const {
    const auto p = design->cols();
    Vector result(p);
    // One column at a time, into one buffer: blocks of columns would be
    // large temporaries, and on a machine where fresh pages are dear their
    // page faults cost more than the products.
    IndexList position(1);
    for (Eigen::Index j = 0; j < p; ++j) {
        position[0] = static_cast<int>(j);
        const Matrix column = design->columns(position);
        result(j) = column.col(0).dot(V->multiply(column.col(0)));
    }
    return result + d;
}

}  // namespace dorvemat
