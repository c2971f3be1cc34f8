#pragma once

// The local model client: answers the hosted service's sort, sort-deep and
// rank operations with models served by a local Ollama server, translates
// Hebrew input to English first, and translates Hebrew-source blurbs back.
// Calls block the calling thread; the client's fields never change after
// construction, so several calls may run at once from different threads.

#include "foundation/JSONCoders.h"
#include "inference/HeartbeatBlurbLocalizing.h"
#include "inference/LocalModelError.h"
#include "inference/LocalModelRecords.h"
#include "platform/Clock.h"
#include "server/HeartbeatApiRecords.h"
#include "server/HeartbeatInferenceClienting.h"
#include "server/HttpSession.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovel {

class ModelDecisionJournal;

class LocalModelClient final : public HeartbeatInferenceClienting, public HeartbeatBlurbLocalizing {
public:
    struct Prompts {
        std::string sort;
        std::string sortDeep;
        std::string rank;
    };

    using PromptLoader = std::function<std::string(const std::string& name)>;

    // Seconds a model request may take before it is given up. A reply is not
    // streamed, so nothing moves until the model is done: a first model load on
    // a laptop can take minutes.
    static constexpr double defaultRequestTimeout = 300;

    // The prefix of the placeholder that stands for the sender's name while a
    // blurb is translated: shaped like a URL, which the translator keeps.
    static constexpr std::string_view senderTokenPrefix = "https://kestrovel-sender.invalid/sender/";

    // The translator's system prompt (input translation to English).
    static const std::string& translatorSystemPrompt();

    // Loads "sort", "sort-deep" and "rank" through `promptLoader` in that
    // order; the loader's error ends construction.
    LocalModelClient(std::string endpoint, std::string model, std::string translatorModel,
                     std::string surfaceTranslatorModel, std::shared_ptr<HttpSession> session,
                     std::shared_ptr<const Clock> now, std::shared_ptr<ModelDecisionJournal> decisionJournal,
                     const PromptLoader& promptLoader, double requestTimeout = defaultRequestTimeout);

    const std::string& endpoint() const { return m_endpoint; }
    const std::string& model() const { return m_model; }
    const std::string& translatorModel() const { return m_translatorModel; }
    const std::string& surfaceTranslatorModel() const { return m_surfaceTranslatorModel; }
    const Prompts& prompts() const { return m_prompts; }

    // HeartbeatInferenceClienting. The sort callback is accepted for the
    // interface and never called: there are no server retries here.
    using HeartbeatInferenceClienting::sort;
    HeartbeatSortResponse sort(const HeartbeatSortRequest& request,
                               const RetryNotification& onImmediateRetriesExhausted) override;
    HeartbeatSortDeepResponse sortDeep(const HeartbeatSortDeepRequest& request) override;
    HeartbeatRankResponse rank(const HeartbeatRankRequest& request) override;

    // HeartbeatBlurbLocalizing.
    std::map<std::string, std::string>
    localizeBlurbs(const std::vector<HeartbeatBlurbLocalizationItem>& items) override;

    // One non-streamed chat request to api/chat.
    localmodel::OllamaChatResponse chat(const std::string& model,
                                        const std::vector<localmodel::OllamaMessage>& messages,
                                        const std::optional<std::string>& format, std::int64_t numPredict) const;

    // The sort attempt loop over already translated items.
    HeartbeatSortResponse sortWithAttempts(const std::vector<HeartbeatSortItem>& items,
                                           const std::string& systemPrompt) const;

    std::string systemPrompt(const std::optional<UserInstructions>& instructions,
                             const std::optional<std::vector<CalendarEvent>>& events, bool includeEvents) const;
    static std::string eventLine(const CalendarEvent& event);

    // Input translation to English.
    std::vector<std::string> translateTextsToEnglish(const std::vector<std::string>& texts) const;
    std::vector<HeartbeatSortItem> translateSortItems(const std::vector<HeartbeatSortItem>& items) const;
    std::optional<UserInstructions> translateInstructions(const std::optional<UserInstructions>& instructions) const;
    std::optional<std::vector<CalendarEvent>>
    translateEvents(const std::optional<std::vector<CalendarEvent>>& events) const;
    HeartbeatSortRequest translateSortRequest(const HeartbeatSortRequest& request) const;
    HeartbeatSortDeepRequest translateSortDeepRequest(const HeartbeatSortDeepRequest& request) const;

    // Reply salvage: every complete object of the named array in a broken reply.
    static std::vector<HeartbeatSortVerdict> salvageSortVerdicts(std::string_view content);
    static std::vector<localmodel::TranslationResponseItem> salvageTranslations(std::string_view content);

    // Final checks; throw LocalModelError::invalidVerdicts.
    static void validateSortVerdicts(const std::vector<HeartbeatSortVerdict>& verdicts,
                                     const std::vector<HeartbeatSortItem>& items);
    static void validateSortDeepVerdicts(const std::vector<HeartbeatSortDeepVerdict>& verdicts,
                                         const std::vector<HeartbeatSortItem>& items);

    // JSON text of a record, and a record from reply text (fence stripped).
    template <class T> static std::string encodeJSON(const T& value) { return encodeJSONValue(Json(value)); }
    template <class T> static T decodeJSON(std::string_view content) {
        const Json json = decodeJSONValue(content);
        try {
            return json.get<T>();
        } catch (const Error& e) {
            throw LocalModelError::malformedResponse(e.description());
        } catch (const std::exception& e) {
            throw LocalModelError::malformedResponse(e.what());
        }
    }

    // Shared text helpers.
    static bool containsHebrewScript(std::string_view text);
    static std::string stripCodeFence(std::string_view text);
    static std::string insertSenderToken(std::string_view blurb, std::string_view sender, std::string_view token);
    static std::size_t editDistance(std::string_view a, std::string_view b);
    static bool containsAlphanumeric(std::string_view text);

    // Prompt resources of the running program's bundle: Resources/prompts/<name>.md,
    // then Resources/<name>.md. Throws LocalModelError::promptsUnavailable.
    static std::string loadBundledPrompt(const std::string& name);
    // The same search over the given resource folders, in order.
    static std::string loadPrompt(const std::string& name, const std::vector<std::filesystem::path>& resourceFolders);
    // The running program's resources folder: Contents/Resources of its
    // bundle, or the executable's own folder outside a bundle.
    static std::filesystem::path bundleResourcesFolder();

private:
    static std::string encodeJSONValue(const Json& value);
    static Json decodeJSONValue(std::string_view content);

    void recordSortAttemptFailure(int attempt, const std::vector<HeartbeatSortItem>& items,
                                  const std::string& error) const;
    void recordTranslationAttemptFailure(int attempt, const std::vector<localmodel::TranslationRequestItem>& items,
                                         const std::string& error) const;
    void recordTranslationSuccess(const std::vector<localmodel::TranslationRequestItem>& items,
                                  const std::vector<localmodel::TranslationResponseItem>& translations) const;
    void recordTranslationFailure(const std::vector<localmodel::TranslationRequestItem>& items,
                                  const std::string& error) const;

    std::string m_endpoint;
    std::string m_model;
    std::string m_translatorModel;
    std::string m_surfaceTranslatorModel;
    std::shared_ptr<HttpSession> m_session;
    Prompts m_prompts;
    std::shared_ptr<const Clock> m_now;
    std::shared_ptr<ModelDecisionJournal> m_decisionJournal;
    double m_requestTimeout;
};

} // namespace kestrovel
