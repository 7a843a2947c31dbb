#!/usr/bin/env python3
"""Writes the built-in skin document app/skin/skins/standart/skin.xml.

The picture indexes follow the strips drawn by tools/skin_art (scripts/regen-skin-art)."""
import os

STATES3 = ["normal", "hover", "pressed"]
STATES4 = STATES3 + ["disabled"]
images = []  # (name, list, index)
stored = ["image_main_background", "image_call_info_background", "image_dtmf_background",
          "image_quick_dial_background", "image_reaction_form_background",
          "image_additional_main_background", "image_small_main_background"]
buttons = []  # xml snippets


def faces(face_set, lst, first, states):
    names = {}
    for i, s in enumerate(states):
        name = f"btn_image_{face_set}_{s}"
        images.append((name, lst, first + i))
        names[s] = name
    return names


def images_button(name, names):
    body = "".join(f"<{s}>{n}</{s}>" for s, n in names.items())
    buttons.append(f'    <{name} type="images">{body}</{name}>')


images.append(("logo_nimbalo_index", "captions", 0))
images += [("image_trackbar_slide", "trackbar_slide", 0), ("image_trackbar_slide_mic", "trackbar_slide", 1),
           ("image_trackbar_slide_speaker", "trackbar_slide", 1)]
icons = ["icon_sip_account_options", "icon_iax_account_options", "icon_protocol_options",
         "icon_appearance_options", "icon_audio_options", "icon_general_options", "icon_blank_treeview_node",
         "icon_conference_talking", "icon_conference_muted", "icon_new_sip_account", "icon_new_iax_account",
         "icon_provision_options", "icon_diagnostics_options", "icon_network_options", "icon_fax_options",
         "icon_video_options"]
images += [(n, "16x16_icon", i) for i, n in enumerate(icons)]
images += [(f"image_trackbar_thumb_{s}", "trackbar_thumb", 0) for s in STATES4]
for i, s in enumerate(STATES4):
    images.append((f"btn_image_standart_left_{s}", "9x25_button_template", 2 * i))
    images.append((f"btn_image_standart_right_{s}", "9x25_button_template", 2 * i + 1))
    images.append((f"btn_image_standart_middle_{s}", "1x25_button_template", i))

images_button("btn_close_window", faces("close_window", "close_button", 2, STATES3))
images_button("btn_minimize_window", faces("minimize_window", "close_button", 5, STATES3))
images_button("btn_browse", faces("browse", "browse_button", 0, STATES4))
call = [("dial", 0, 4), ("hangup", 4, 4), ("hold", 8, 4), ("transfer", 12, 4), ("dnd", 16, 4),
        ("vostrel_ready", 20, 4), ("forward", 24, 3)]
for name, first, n in call:
    images_button(f"btn_{name}", faces(name, "48x32_button", first, STATES4[:n]))
big = [("vostrel_accept", 0, 3), ("vostrel_reject", 3, 3), ("vostrel_ignore", 6, 3), ("forward_display", 9, 3),
       ("conference", 13, 4), ("voicemail", 17, 4), ("options", 21, 3), ("addressbook", 25, 3),
       ("history_normal", 29, 3), ("fax_normal", 33, 4), ("fax_blink", 33, 4), ("history_blink", 37, 3)]
for name, first, n in big:
    images_button(f"btn_{name}", faces(name, "53x28_button", first, STATES4[:n]))
images_button("btn_display_dtmf", faces("display_dtmf", "quick_button", 0, STATES3))
images_button("btn_display_quickdial", faces("display_quickdial", "quick_button", 3, STATES3))
images_button("btn_speaker_normal", faces("speaker_normal", "speaker_button", 0, STATES3))
images_button("btn_speaker_disabled", faces("speaker_disabled", "speaker_button", 3, STATES3))
images_button("btn_microphone_normal", faces("microphone_normal", "microphone_button", 0, STATES3))
images_button("btn_microphone_disabled", faces("microphone_disabled", "microphone_button", 3, STATES3))
images_button("btn_move_left", faces("move_left", "40x19_button", 0, STATES4))
images_button("btn_move_right", faces("move_right", "40x19_button", 4, STATES4))
toggle = faces("register_toggle", "34x30_button", 0, STATES3)
images.append(("btn_image_register_toggle_disabled", "34x30_button", 0))
toggle["disabled"] = "btn_image_register_toggle_disabled"
images_button("btn_register_toggle", toggle)
keys = [("asterisk", 0), ("pound", 3)] + [(f"digit_{d}", 6 + 3 * d) for d in range(10)] + \
       [(f"letter_{c}", 36 + 3 * i) for i, c in enumerate("abcd")]
for name, first in keys:
    images_button(f"btn_{name}", faces(name, "dtmf_button", first, STATES3))
colours = ["blue", "green", "yellow", "red", "orange"]
for ci, c in enumerate(colours):
    for si, s in enumerate(STATES3):
        images.append((f"btn_image_{c}_line_left_{s}", "7x23_button_template", ci * 6 + 2 * si))
        images.append((f"btn_image_{c}_line_right_{s}", "7x23_button_template", ci * 6 + 2 * si + 1))
        images.append((f"btn_image_{c}_line_middle_{s}", "1x23_button_template", ci * 3 + si))

templates = []
for c in colours:
    body = "".join(f"<{s}_{p}>btn_image_{c}_line_{p}_{s}</{s}_{p}>" for s in STATES3 for p in ("left", "right", "middle"))
    templates.append(f'    <{c}_middle_line type="button">{body}<font_name>Tahoma</font_name><font_size>7</font_size>'
                     f'<font_height>-9</font_height><font_charset>1</font_charset><font_color>00FFFFFF</font_color></{c}_middle_line>')
body = "".join(f"<{s}_{p}>btn_image_standart_{p}_{s}</{s}_{p}>" for s in STATES4 for p in ("left", "right", "middle"))
templates.append(f'    <standart_button type="button">{body}<font_name>Verdana</font_name><font_size>8</font_size>'
                 f'<font_height>-11</font_height><font_charset>1</font_charset><font_color>00664433</font_color></standart_button>')

words = ["accept", "apply", "cancel", "clear", "close", "delete", "edit", "ignore", "login", "logout",
         "make_consult_call", "new", "no", "ok", "park", "register", "register_online", "register_offline", "reject",
         "save", "send_to_voicemail", "set_default", "reset", "unregister", "update", "yes", "next", "previous", "done",
         "video_properties", "capture_properties", "import", "export", "add"]
for w in words:
    buttons.append(f'    <btn_{w} type="template"><template>standart_button</template><caption>button_{w}_caption</caption></btn_{w}>')
for w in ["dial", "hangup", "transfer"]:
    buttons.append(f'    <btn_text_{w} type="template"><template>standart_button</template><caption>button_{w}_caption</caption></btn_text_{w}>')
buttons.append('    <btn_send type="template"><template>standart_button</template><caption>button_send</caption></btn_send>')
for state, c in [("normal", "blue"), ("ringing", "red"), ("selected", "green"), ("talking", "yellow"), ("conference", "orange")]:
    buttons.append(f'    <btn_middle_line_{state} type="template"><template>{c}_middle_line</template></btn_middle_line_{state}>')

assert len(images) == 236, len(images)
assert len(buttons) == 90, len(buttons)


def ctl(kind, **values):
    body = "".join(f"<{k}>{v}</{k}>" for k, v in values.items())
    return f'        <control type="{kind}">{body}</control>'


def btn(name, l, t, w, h, **extra):
    return ctl("button", name=name, left=l, top=t, width=w, height=h, paint_mode="crop", **extra)


def label(name, l, t, w, h, **extra):
    values = dict(name=name, left=l, top=t, width=w, height=h, transparent=1, font_name="Arial",
                  font_height=-14, font_color="00595959")
    values.update(extra)
    return ctl("label", **values)


all_values = [("style", "nimbalo2"), ("caption_image_list", "captions"), ("close_window_btn_image_list", "close_button"),
              ("font_color", "00000000"), ("font_size", "10"), ("font_height", "-13"),
              ("titlebar_gradient_begin", "00CDCDCD"), ("titlebar_gradient_end", "00FFFFFF"),
              ("body_gradient_begin", "00FFFFFF"), ("body_gradient_end", "00CDCDCD"), ("frame_color", "00616161"),
              ("highlight_color", "00757575"), ("minor_highlight_color", "00909090"), ("shadow_color", "00757575"),
              ("minor_shadow_color", "00909090"), ("border_color", "006A6A6A"), ("border_highlight_color", "00FFFFFF"),
              ("control_background_color", "00F0F0F0"), ("combo_button_color", "00CCCCCC"),
              ("dialog_bottom_gradient_begin", "00CDCDCD"), ("dialog_bottom_gradient_end", "00CDCDCD"),
              ("header_color", "00AAAAAA"), ("header_frame_color", "00FFFFFF"), ("header_highlight_color", "00D5D5D5"),
              ("header_shadow_color", "007F7F7F"), ("header_font_color", "00FFFFFF")]


def form(name, values, controls):
    lines = [f"    <{name}>"] + [f"      <{k}>{v}</{k}>" for k, v in values]
    if controls:
        lines += ["      <controls>"] + controls + ["      </controls>"]
    return lines + [f"    </{name}>"]


slider = dict(width=69, height=21, min=0, max=100, tick_marks="both", tick_style="none", frequency=10,
              transparent=1, slide_style="image", slide_image_tag="image_trackbar_slide", thumb_style="image",
              thumb_image_normal_tag="image_trackbar_thumb_normal", thumb_image_hover_tag="image_trackbar_thumb_hover",
              thumb_image_pressed_tag="image_trackbar_thumb_pressed",
              thumb_image_disabled_tag="image_trackbar_thumb_disabled", progressbar_style="image",
              slide_paint_mode="transparent", thumb_paint_mode="transparent",
              progressbar_paint_mode="transparent")
main_controls = [
    label("SkinLogoClickL", 10, 8, 95, 21, font_name="Verdana", font_height=-15, font_style="bold", font_color="00A67155"),
    label("SkinRegistrationL", 276, 76, 160, 20, font_style="bold", alignment="right", font_height=-12),
    label("SkinHoldDurationL", 351, 40, 85, 32, alignment="right", font_height=-22),
    label("SkinCallerNumberL", 14, 40, 220, 22, font_height=-16),
    label("SkinExtensionDisplayL", 14, 76, 245, 22, alignment="right", font_height=-20),
    btn("SkinShowQuickDialB", 430, 7, 12, 12), btn("SkinShowDTMFB", 430, 130, 12, 12),
    btn("SkinDialB", 8, 110, 48, 32), btn("SkinHangupB", 56, 110, 48, 32), btn("SkinHoldB", 104, 110, 48, 32),
    btn("SkinTransferB", 152, 110, 48, 32), btn("SkinDNDB", 200, 110, 48, 32), btn("SkinVostrelReadyB", 378, 110, 48, 32),
    ctl("combobox", name="SkinAccountC", left=252, top=116, width=121, height=18, style="dropdownlist",
        color="00FFFFFF", font_name="Arial", font_height=-11, font_color="00595959"),
    btn("SkinInputMuteB", 228, 9, 22, 22),
    ctl("track_and_progressbar", name="SkinInputVolumeTBPB", left=252, top=10,
        progressbar_image_tag="image_trackbar_slide_mic", **slider),
    ctl("track_and_progressbar", name="SkinOutputVolumeTBPB", left=350, top=10,
        progressbar_image_tag="image_trackbar_slide_speaker", **slider),
]
main_values = [("border_style", "none"), ("width", "862"), ("height", "150"), ("transparent", "1"),
               ("transparent_color", "00FF00FF"), ("full_window_move", "1"), ("background_image", "image_main_background"),
               ("status_bar_color", "00E4C4B0"), ("track_bar_border_color", "00ABABAB"),
               ("track_bar_inside_color", "00FFFFFF"), ("progress_bar_gradient_begin", "00000000"),
               ("progress_bar_gradient_end", "00FFFFFF"), ("progress_bar_border_color", "00ABABAB"),
               ("progress_bar_background_color", "00FFFFFF"), ("lines_origin_x", "115"), ("lines_origin_y", "10"),
               ("line_width", "30"), ("line_height", "23"), ("line_offset", "5"), ("lines_container_control", ""),
               ("lines_change_text_color", "1"), ("lines_hold_blink", "1"),
               ("line_text_color_normal", "00FFFFFF"), ("line_text_color_selected", "00FFFFFF"),
               ("line_text_color_ringing", "00FFFFFF"), ("line_text_color_talking", "00FFFFFF"),
               ("line_text_color_conference", "00FFFFFF")]
additional = [btn("SkinAddressB", 36, 14, 53, 28), btn("SkinConferenceB", 116, 14, 53, 28),
              btn("SkinHistoryB", 196, 14, 53, 28), btn("SkinVoicemailB", 276, 14, 53, 28),
              btn("SkinOptionsB", 356, 14, 53, 28), btn("SkinHideB", 430, 7, 12, 12)]
info_font = dict(font_style="bold")
call_info = [label("SkinStateL", 16, 38, 200, 22, **info_font),
             label("SkinDurationL", 230, 38, 200, 22, alignment="right", **info_font),
             label("SkinCallerwoDNIDL", 16, 61, 410, 22, **info_font),
             label("SkinCallerDNIDL", 16, 84, 410, 22, **info_font)]
dtmf_names = [["1", "2", "3", "A"], ["4", "5", "6", "B"], ["7", "8", "9", "C"], ["Star", "0", "Number", "D"]]
dtmf = []
for r, row in enumerate(dtmf_names):
    for c, key in enumerate(row):
        dtmf.append(btn(f"SkinDTMF{key}B", [15, 52, 89, 126][c], [10, 42, 74, 106][r], 37, 32))
for name, left in [("SkinAddressbookLB", 181), ("SkinVostrelReasonsLB", 309)]:
    dtmf.append(ctl("listbox", name=name, left=left, top=11, width=117, height=128, border_style="none",
                    color="00F0E5E0", font_name="Arial", font_height=-12, font_color="00595959"))
dtmf += [btn("SkinHideB", 430, 7, 12, 12), btn("SkinShowAdditionalB", 430, 130, 12, 12)]
reaction = [label("SkinCallerwoDNIDL", 46, 42, 170, 25, **info_font), label("SkinCallerDNIDL", 230, 42, 170, 25, **info_font),
            btn("SkinReactionAcceptB", 100, 84, 53, 28), btn("SkinReactionRejectB", 200, 84, 53, 28),
            btn("SkinReactionIgnoreB", 300, 84, 53, 28)]
keyed = [("border_style", "none"), ("transparent", "1"), ("transparent_color", "00FF00FF")]

out = ['<?xml version="1.0" encoding="utf-8"?>', '<skin sub_dir="skins\\standart">', "  <images>"]
out += [f'    <{n} type="index" list_name="{l}">{i}</{n}>' for n, l, i in images]
out += [f'    <{n} type="stored_image"></{n}>' for n in stored]
out += ["  </images>", "  <templates>"] + templates + ["  </templates>", "  <buttons>"] + buttons + ["  </buttons>", "  <forms>"]
out += form("all", all_values, [])
out += form("main", main_values, main_controls)
out += form("additional_main", keyed + [("width", "450"), ("height", "90"), ("full_window_move", "0"),
                                        ("background_image", "image_additional_main_background")], additional)
out += form("call_info", keyed + [("width", "400"), ("height", "160"), ("full_window_move", "0"),
                                  ("background_image", "image_call_info_background")], call_info)
out += form("DTMF", keyed + [("width", "140"), ("height", "141"), ("background_image", "image_dtmf_background")], dtmf)
out += form("quickdial", keyed + [("width", "140"), ("height", "189"), ("background_image", "image_quick_dial_background"),
                                  ("quickdial_gradient_begin", "00FFFFFF"), ("quickdial_gradient_end", "00E4C4B0"),
                                  ("first_frame_color", "00A67155"), ("second_frame_color", "00FAF3EF"),
                                  ("third_frame_color", "00A2A2A2"), ("fourth_frame_color", "00A67155")],
            [ctl("panel", name="SkinQuickDialP", left=5, top=10, width=125, height=170, gradient=1,
                 gradient_begin="00FFFFFF", gradient_end="00E4C4B0")])
out += form("incoming_call_reaction", keyed + [("width", "400"), ("height", "160"), ("full_window_move", "1"),
                                               ("background_image", "image_reaction_form_background")], reaction)
out += form("welcome", [("welcome_gradient_begin", "00FFFFFF"), ("welcome_gradient_end", "00E4C4B0")], [])
out += form("welcome_create_account", [("welcome_gradient_begin", "00FFFFFF"), ("welcome_gradient_end", "00E4C4B0")], [])
out += ["  </forms>", "</skin>", ""]

path = os.path.join(os.path.dirname(__file__), "..", "app", "skin", "skins", "standart", "skin.xml")
with open(path, "w", encoding="utf-8") as f:
    f.write("\n".join(out))
